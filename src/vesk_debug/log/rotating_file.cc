#include "vesk_debug/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace vesk_debug {
namespace {

namespace fs = std::filesystem;

void write_fd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the lines are dropped
    p += w;
    n -= static_cast<size_t>(w);
  }
}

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

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(rm_mu_);
    stop_ = true;
  }
  rm_cv_.notify_all();
  if (remover_.joinable()) remover_.join();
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
  if (!fd_) return;
  struct stat st {};
  written_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (!remover_.joinable() && !spec_.unbuffered) remover_ = std::thread([this] { remove_loop(); });
}

// Leaves the file closed: the next line opens the new current one, so a writer whose last line
// filled its file leaves no empty file behind.
void RotatingFile::rotate() {
  flush_buffer();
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

// Writes out the buffered lines; a failed write drops them. Called with mu_ held.
void RotatingFile::flush_buffer() noexcept {
  if (buffered_ == 0) return;
  write_fd(fd_.get(), buf_.get(), buffered_);
  buffered_ = 0;
}

bool RotatingFile::make_room(size_t n) {
  if (!fd_) open_current();
  if (!fd_) return false;
  if (!spec_.rotate_at_size && written_ > spec_.max_size) {
    rotate();
    open_current();
    if (!fd_) return false;
  }
  if (buffered_ + n > kBufferSize) flush_buffer();
  return true;
}

void RotatingFile::write(const char* p, size_t n, bool flush_now) {
  std::lock_guard lock(mu_);
  if (!make_room(n)) return;
  if (n > kBufferSize || spec_.unbuffered) {
    write_fd(fd_.get(), p, n);
  } else {
    std::memcpy(buf_.get() + buffered_, p, n);
    buffered_ += n;
  }
  written_ += n;
  if (flush_now) flush_buffer();
  if (spec_.rotate_at_size && written_ >= spec_.max_size) rotate();
}

void RotatingFile::flush() {
  std::lock_guard lock(mu_);
  flush_buffer();
}

bool RotatingFile::wait_for_removal(std::chrono::milliseconds limit) {
  std::unique_lock lock(rm_mu_);
  return rm_cv_.wait_for(lock, limit, [&] { return settled_ == rotations_; });
}

// Keeps the newest max_count rotated files of this base name.
void RotatingFile::remove_surplus() {
  auto files = list_rotated();
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = spec_.max_count; i < files.size(); ++i) {
    std::error_code ec;
    if (!fs::remove(spec_.dir / files[i].first, ec) || ec) break;
  }
}

// Runs a removal pass after each rotation.
void RotatingFile::remove_loop() {
  std::unique_lock lock(rm_mu_);
  for (;;) {
    rm_cv_.wait(lock, [this] { return stop_ || settled_ != rotations_; });
    if (stop_) return;
    const uint64_t taken = rotations_;  // later rotations get a pass of their own
    lock.unlock();
    remove_surplus();
    lock.lock();
    settled_ = taken;
    rm_cv_.notify_all();
  }
}

}  // namespace vesk_debug
