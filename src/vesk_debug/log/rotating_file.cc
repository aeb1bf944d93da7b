#include "vesk_debug/log/rotating_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace vesk_debug {
namespace {

namespace fs = std::filesystem;

// The buffered files of the process, for the flush at a crash: a fixed table of slots, since
// a signal handler can take no lock and allocate nothing. A process has a handful.
constexpr size_t kCrashSlots = 64;
std::atomic<RotatingFile*> g_crash_slots[kCrashSlots];

void add_crash_slot(RotatingFile* f) {
  for (auto& slot : g_crash_slots) {
    RotatingFile* empty = nullptr;
    if (slot.compare_exchange_strong(empty, f)) return;
  }
}

void drop_crash_slot(RotatingFile* f) {
  for (auto& slot : g_crash_slots) {
    RotatingFile* mine = f;
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

uint64_t lines_in(const char* p, size_t n) {
  if (n == 0) return 0;
  const auto ends = static_cast<uint64_t>(std::count(p, p + n, '\n'));
  return p[n - 1] == '\n' ? ends : ends + 1;
}

// The pid in a log file name <pid>_r<index>.log or <name>_<pid>_r<index>.log, with an index of
// five or more digits or CURRENT; nullopt for any other name.
std::optional<int64_t> log_file_pid(std::string_view name, bool& current) {
  constexpr std::string_view kExt = ".log";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
  name.remove_suffix(kExt.size());
  const size_t r = name.rfind("_r");
  if (r == std::string_view::npos) return std::nullopt;
  const std::string_view index = name.substr(r + 2);
  current = index == "CURRENT";
  if (!current && (index.size() < 5 || !std::all_of(index.begin(), index.end(), [](char c) {
                     return c >= '0' && c <= '9';
                   }))) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(0, r);
  if (const size_t us = stem.rfind('_'); us != std::string_view::npos) stem = stem.substr(us + 1);
  if (stem.empty() || stem.size() > 9) return std::nullopt;
  int64_t pid = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Whether the writer of this current file still holds it open: it keeps a shared lock on it.
bool held_by_writer(const fs::path& current) {
  vesk_base::UniqueFd fd(::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool pid_alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool create_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    if (part.empty() || ::mkdir(cur.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (fs::is_directory(dir, ec)) return true;
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  return false;
}

void flush_log_files_at_crash() noexcept {
  for (auto& slot : g_crash_slots) {
    if (RotatingFile* f = slot.load(std::memory_order_acquire)) f->flush_at_crash();
  }
}

void remove_earlier_process_logs(const fs::path& dir, int64_t own_pid, size_t keep_sets) {
  struct Set {
    fs::file_time_type newest = fs::file_time_type::min();
    std::vector<fs::path> files;
    std::vector<fs::path> current;
  };
  std::map<int64_t, Set> sets;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    bool current = false;
    auto pid = log_file_pid(it->path().filename().string(), current);
    std::error_code file_ec;
    if (!pid || *pid == own_pid || !it->is_regular_file(file_ec)) continue;
    Set& s = sets[*pid];
    const auto t = it->last_write_time(file_ec);
    if (!file_ec) s.newest = std::max(s.newest, t);
    s.files.push_back(it->path());
    if (current) s.current.push_back(it->path());
  }
  if (sets.size() <= keep_sets) return;
  std::vector<std::pair<int64_t, const Set*>> order;
  for (const auto& [pid, s] : sets) order.emplace_back(pid, &s);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->newest != b.second->newest ? a.second->newest > b.second->newest : a.first > b.first;
  });
  for (size_t i = keep_sets; i < order.size(); ++i) {
    const auto& [pid, s] = order[i];
    if (pid_alive(pid) || std::any_of(s->current.begin(), s->current.end(), held_by_writer)) continue;
    for (const auto& f : s->files) fs::remove(f, ec);
  }
}

RotatingFile::RotatingFile(FileSpec file_spec)
    : spec_(std::move(file_spec)), in_place_(!spec_.rotate_at_size && !spec_.unbuffered) {
  if (!spec_.unbuffered) add_crash_slot(this);
}

RotatingFile::~RotatingFile() {
  if (!spec_.unbuffered) drop_crash_slot(this);
  {
    std::lock_guard lock(rm_mu_);
    stop_ = true;
  }
  rm_cv_.notify_all();
  if (background_.joinable()) background_.join();
  if (fd_) flush_buffer();
}

fs::path RotatingFile::current_path() const { return spec_.dir / (spec_.base + "_rCURRENT.log"); }

fs::path RotatingFile::rotated_path(uint32_t index) const {
  return spec_.dir / fmt::format("{}_r{:05}.log", spec_.base, index);
}

// Rotated index of `name` for this base name, or -1.
int64_t RotatingFile::rotated_index(std::string_view name) const {
  std::string prefix = spec_.base + "_r";
  if (name.size() < prefix.size() + 5 + 4 || name.compare(0, prefix.size(), prefix) != 0) return -1;
  if (name.substr(name.size() - 4) != ".log") return -1;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || v > (INT64_MAX / 10)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::pair<std::string, int64_t>> RotatingFile::list_rotated() const {
  std::vector<std::pair<std::string, int64_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it(spec_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    auto idx = rotated_index(name);
    if (idx >= 0) out.emplace_back(std::move(name), idx);
  }
  return out;
}

void RotatingFile::open_current() {
  std::error_code ec;
  create_private_dirs(spec_.dir, ec);
  if (!index_known_) {
    int64_t highest = -1;
    for (auto& [name, idx] : list_rotated()) highest = std::max(highest, idx);
    next_index_ = static_cast<uint32_t>(highest + 1);
    index_known_ = true;
  }
  if (!buf_ && !spec_.unbuffered) buf_ = std::make_unique<char[]>(kBufferSize);
  fd_.reset(::open(current_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
  if (!fd_) {
    lost_errno_ = errno;
    return;
  }
  // Tells a later process's start that this file's writer still runs.
  (void)::flock(fd_.get(), LOCK_SH | LOCK_NB);
  struct stat st {};
  file_bytes_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (!background_.joinable() && !spec_.unbuffered) background_ = std::thread([this] { background_loop(); });
}

// Leaves the file closed: the next line opens the new current one, so a writer whose last line
// filled its file leaves no empty file behind.
void RotatingFile::rotate() {
  flush_buffer();
  // Nothing reached the file (a full disk): it is written on rather than moved aside empty.
  if (file_bytes_ == 0) return;
  fd_.reset();
  std::error_code ec;
  fs::rename(current_path(), rotated_path(next_index_), ec);
  if (!ec) ++next_index_;
  if (spec_.unbuffered) {
    remove_surplus();
    return;
  }
  {
    std::lock_guard lock(rm_mu_);
    ++rotations_;
  }
  rm_cv_.notify_all();
}

uint64_t RotatingFile::append(const char* p, size_t n) noexcept {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      lost_errno_ = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  size_t kept = done;
  if (done < n) {
    // A torn line would have the next one joined onto it.
    while (kept > 0 && p[kept - 1] != '\n') --kept;
    struct stat st {};
    if (kept < done && (::fstat(fd_.get(), &st) != 0 ||
                        ::ftruncate(fd_.get(), st.st_size - static_cast<off_t>(done - kept)) != 0)) {
      kept = done;
    }
  }
  file_bytes_ += kept;
  return lines_in(p + kept, n - kept);
}

void RotatingFile::put(const char* p, size_t n, bool at_crash) noexcept {
  if (lost_ > 0 && !at_crash && spec_.lost_notice) {
    try {
      const std::string notice = spec_.lost_notice(lost_, lost_errno_);
      if (append(notice.data(), notice.size()) == 0) lost_ = 0;
    } catch (...) {
      // No notice this time; the count stands.
    }
  }
  lost_ += append(p, n);
}

void RotatingFile::flush_buffer(bool at_crash) noexcept {
  if (buffered_ == 0) return;
  put(buf_.get(), buffered_, at_crash);
  buffered_ = 0;
}

bool RotatingFile::make_room(size_t n) {
  if (!fd_) open_current();
  if (!fd_) return false;
  if (!spec_.rotate_at_size && file_bytes_ + buffered_ > spec_.max_size) {
    rotate();
    if (!fd_) open_current();
    if (!fd_) return false;
  }
  if (buffered_ + n > kBufferSize) flush_buffer();
  return true;
}

void RotatingFile::taken(bool was_empty, bool flush_now) {
  if (flush_now) {
    flush_buffer();
  } else if (was_empty && buffered_ > 0) {
    arm_flush();
  }
}

// One wake-up of the background thread per buffer that starts filling: the lines after the
// first wait less than it does.
void RotatingFile::arm_flush() {
  if (flush_armed_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(rm_mu_);
    flush_armed_.store(true, std::memory_order_relaxed);
    flush_due_ = std::chrono::steady_clock::now() + kMaxWait;
  }
  rm_cv_.notify_all();
}

void RotatingFile::write(const char* p, size_t n, bool flush_now) {
  if (reentered()) return;
  Hold hold(*this);
  if (!make_room(n)) {
    lost_ += lines_in(p, n);
    return;
  }
  if (n > kBufferSize || spec_.unbuffered) {
    flush_buffer();
    put(p, n, false);
  } else {
    const bool was_empty = buffered_ == 0;
    std::memcpy(buf_.get() + buffered_, p, n);
    buffered_ += n;
    taken(was_empty, flush_now);
  }
  if (spec_.rotate_at_size && file_bytes_ + buffered_ >= spec_.max_size) rotate();
}

void RotatingFile::flush() {
  if (reentered()) return;
  Hold hold(*this);
  flush_buffer();
}

void RotatingFile::flush_at_crash() noexcept {
  if (reentered()) return;
  // Another thread inside a write finishes it in microseconds, unless its disk hangs.
  for (int tries = 0; !mu_.try_lock(); ++tries) {
    if (tries == 100) return;
    struct timespec pause {0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  holder_.store(current_thread_number(), std::memory_order_relaxed);
  if (fd_) flush_buffer(/*at_crash=*/true);
  holder_.store(0, std::memory_order_relaxed);
  mu_.unlock();
}

bool RotatingFile::wait_for_removal(std::chrono::milliseconds limit) {
  std::unique_lock lock(rm_mu_);
  return rm_cv_.wait_for(lock, limit, [&] { return settled_ == rotations_; });
}

// Keeps the newest max_count rotated files of this base name, newest by their number: past
// r99999 the names no longer sort as the numbers do.
void RotatingFile::remove_surplus() {
  auto files = list_rotated();
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.second > b.second; });
  for (size_t i = spec_.max_count; i < files.size(); ++i) {
    std::error_code ec;
    if (!fs::remove(spec_.dir / files[i].first, ec) || ec) break;
  }
}

// Runs a removal pass after each rotation, and writes out buffered lines once they are due.
void RotatingFile::background_loop() {
  std::unique_lock lock(rm_mu_);
  for (;;) {
    if (stop_) return;
    if (settled_ != rotations_) {
      const uint64_t taken = rotations_;  // later rotations get a pass of their own
      lock.unlock();
      remove_surplus();
      lock.lock();
      settled_ = taken;
      rm_cv_.notify_all();
      continue;
    }
    if (flush_armed_.load(std::memory_order_relaxed)) {
      if (std::chrono::steady_clock::now() < flush_due_) {
        rm_cv_.wait_until(lock, flush_due_);
        continue;
      }
      // Cleared before the buffer is taken: a line added after the flush arms it again.
      flush_armed_.store(false, std::memory_order_relaxed);
      lock.unlock();
      flush();
      lock.lock();
      continue;
    }
    rm_cv_.wait(lock);
  }
}

}  // namespace vesk_debug
