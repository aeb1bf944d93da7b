#include "vesk_debug/log/flexi_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vesk_debug/thread_id.h"
#include "vesk_debug/time_format.h"

namespace vesk_debug {
namespace internal {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;
using vesk_base::log::Record;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Local date and time of one second, cached per thread: the zone lookup runs once a second.
struct SecondCache {
  int64_t sec = INT64_MIN;
  char date[32];   // "YYYY-mm-dd HH:MM:SS"
  char offset[16];  // "+hh:mm"
};

const SecondCache& local_second(int64_t unix_ns) {
  thread_local SecondCache c;
  int64_t sec = unix_ns / 1'000'000'000;
  if (sec != c.sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::snprintf(c.date, sizeof c.date, "%04d-%02d-%02d %02d:%02d:%02d", (tm.tm_year + 1900) % 10000,
                  (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(c.offset, sizeof c.offset, "%c%02ld:%02ld", sign, (off / 3600) % 100, (off % 3600) / 60);
    c.sec = sec;
  }
  return c;
}

void append(fmt::memory_buffer& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }

// Decimal digits without a format string: these run for every line.
void append_decimal(fmt::memory_buffer& b, uint64_t v) {
  char tmp[20];
  char* end = tmp + sizeof tmp;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  b.append(p, end);
}

void append_time(fmt::memory_buffer& b, int64_t unix_ns, bool with_offset) {
  const auto& c = local_second(unix_ns);
  // "[YYYY-mm-dd HH:MM:SS.uuuuuu +hh:mm] "
  char out[40];
  out[0] = '[';
  std::memcpy(out + 1, c.date, 19);
  out[20] = '.';
  auto us = static_cast<uint32_t>((unix_ns % 1'000'000'000) / 1000);
  for (int i = 26; i > 20; --i) {
    out[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  size_t n = 27;
  if (with_offset) {
    out[n++] = ' ';
    std::memcpy(out + n, c.offset, 6);
    n += 6;
  }
  out[n++] = ']';
  out[n++] = ' ';
  b.append(out, out + n);
}

void append_thread(fmt::memory_buffer& b, uint64_t thread) {
  append(b, " [ThreadId(");
  append_decimal(b, thread);
  append(b, ")] [");
}

void append_console_line(fmt::memory_buffer& b, const Record& r, int64_t unix_ns, uint64_t thread) {
  append_time(b, unix_ns, false);
  append(b, vesk_base::log::level_name(r.level));
  append_thread(b, thread);
  append(b, r.target.empty() ? std::string_view("<unnamed>") : r.target);
  append(b, "] ");
  append(b, r.message);
  b.push_back('\n');
}

void append_file_line(fmt::memory_buffer& b, const Record& r, int64_t unix_ns, uint64_t thread) {
  append_time(b, unix_ns, true);
  append(b, vesk_base::log::level_name(r.level));
  append_thread(b, thread);
  if (r.file.empty()) {
    append(b, "<unnamed>:0");
  } else {
    append(b, r.file);
    b.push_back(':');
    append_decimal(b, r.line);
  }
  append(b, "] ");
  append(b, r.message);
  b.push_back('\n');
}

// The writer's own form when it has neither files nor a console level: "INFO [target] msg".
void append_plain_line(fmt::memory_buffer& b, const Record& r) {
  append(b, vesk_base::log::level_name(r.level));
  append(b, " [");
  append(b, r.target);
  append(b, "] ");
  append(b, r.message);
  b.push_back('\n');
}

std::mutex& stderr_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void write_fd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the record is dropped
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Case-insensitive level text of a filter directive.
std::optional<LogLevel> filter_level(std::string_view s) {
  std::string lower(s);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (uint8_t i = 0; i <= 5; ++i) {
    if (lower == log_level_text(static_cast<LogLevel>(i))) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// A filter text: "info,vesk_wuq=debug/pattern". A named directive applies to the
// targets at or below that module path (the longest name wins); an unnamed one to the rest.
struct Filter {
  struct Directive {
    std::optional<std::string> name;
    LogLevel level;
  };
  std::vector<Directive> directives;
  std::optional<std::string> pattern;

  static Filter single(LogLevel level) { return Filter{{{std::nullopt, level}}, std::nullopt}; }

  static std::optional<Filter> parse(std::string_view text) {
    Filter f;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      f.pattern = std::string(text.substr(slash + 1));
      text = text.substr(0, slash);
    }
    while (!text.empty()) {
      auto comma = text.find(',');
      auto item = trim(text.substr(0, comma));
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      if (item.empty()) continue;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = filter_level(item)) {
          f.directives.push_back({std::nullopt, *l});
        } else {
          f.directives.push_back({std::string(item), LogLevel::Trace});
        }
        continue;
      }
      auto name = trim(item.substr(0, eq));
      auto l = filter_level(trim(item.substr(eq + 1)));
      if (name.empty() || !l) return std::nullopt;
      f.directives.push_back({std::string(name), *l});
    }
    if (f.directives.empty()) return std::nullopt;
    return f;
  }

  LogLevel level_for(std::string_view target) const {
    const Directive* best = nullptr;
    size_t best_len = 0;
    const Directive* fallback = nullptr;
    for (const auto& d : directives) {
      if (!d.name) {
        fallback = &d;
        continue;
      }
      const auto& n = *d.name;
      bool match = target.size() >= n.size() && target.compare(0, n.size(), n) == 0 &&
                   (target.size() == n.size() || target.substr(n.size(), 2) == "::");
      if (match && n.size() >= best_len) {
        best = &d;
        best_len = n.size();
      }
    }
    if (best) return best->level;
    return fallback ? fallback->level : LogLevel::Off;
  }
};

struct FileSpec {
  fs::path dir;
  std::string base;
  uint64_t max_size;
  uint32_t max_count;
};

class PlatformLogger {
 public:
  PlatformLogger(Filter filter, LogLevel console, std::optional<FileSpec> file)
      : filter_(std::move(filter)), console_(console), file_(std::move(file)) {
    simple_ = filter_.directives.size() == 1 && !filter_.directives[0].name && !filter_.pattern;
    simple_level_ = filter_.directives[0].level;
  }

  ~PlatformLogger() {
    {
      std::lock_guard lock(rm_mu_);
      stop_ = true;
    }
    rm_cv_.notify_all();
    if (remover_.joinable()) remover_.join();
    if (fd_ >= 0) {
      flush_buffer();
      ::close(fd_);
    }
  }

  void log(const Record& r) noexcept {
    try {
      if (!passes(r)) return;
      int64_t now = now_ns();
      uint64_t thread = current_thread_number();
      thread_local fmt::memory_buffer buf;
      buf.clear();
      if (file_) {
        append_file_line(buf, r, now, thread);
        write_file(buf.data(), buf.size(), r.level);
        if (console_ != LogLevel::Off && static_cast<uint8_t>(r.level) <= static_cast<uint8_t>(console_)) {
          buf.clear();
          append_console_line(buf, r, now, thread);
          write_stderr(buf.data(), buf.size());
        }
        return;
      }
      if (console_ != LogLevel::Off) {
        append_console_line(buf, r, now, thread);
      } else {
        append_plain_line(buf, r);
      }
      write_stderr(buf.data(), buf.size());
    } catch (...) {
      // A record that cannot be written is dropped.
    }
  }

  void flush() noexcept {
    std::lock_guard lock(mu_);
    flush_buffer();
  }

 private:
  bool passes(const Record& r) const {
    auto lv = static_cast<uint8_t>(r.level);
    if (simple_) return lv <= static_cast<uint8_t>(simple_level_);
    if (lv > static_cast<uint8_t>(filter_.level_for(r.target))) return false;
    return !filter_.pattern || r.message.find(*filter_.pattern) != std::string_view::npos;
  }

  static void write_stderr(const char* p, size_t n) {
    std::lock_guard lock(stderr_mu());
    write_fd(2, p, n);
  }

  fs::path current_path() const { return file_->dir / (file_->base + "_rCURRENT.log"); }
  fs::path rotated_path(uint32_t index) const {
    return file_->dir / fmt::format("{}_r{:05}.log", file_->base, index);
  }

  // Rotated index of `name` for this base name, or -1.
  int64_t rotated_index(std::string_view name) const {
    std::string prefix = file_->base + "_r";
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

  std::vector<std::pair<std::string, int64_t>> list_rotated() const {
    std::vector<std::pair<std::string, int64_t>> out;
    std::error_code ec;
    for (fs::directory_iterator it(file_->dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      auto idx = rotated_index(name);
      if (idx >= 0) out.emplace_back(std::move(name), idx);
    }
    return out;
  }

  void open_current() {
    std::error_code ec;
    fs::create_directories(file_->dir, ec);
    if (!index_known_) {
      int64_t highest = -1;
      for (auto& [name, idx] : list_rotated()) highest = std::max(highest, idx);
      next_index_ = static_cast<uint32_t>(highest + 1);
      index_known_ = true;
    }
    if (!buf_) buf_ = std::make_unique<char[]>(kBufferSize);
    int fd = ::open(current_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fd_ = fd;
    struct stat st {};
    written_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!remover_.joinable()) remover_ = std::thread([this] { remove_loop(); });
  }

  void rotate() {
    flush_buffer();
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::rename(current_path(), rotated_path(next_index_), ec);
    if (!ec) ++next_index_;
    open_current();
    {
      std::lock_guard lock(rm_mu_);
      rm_pending_ = true;
    }
    rm_cv_.notify_one();
  }

  // Writes out the buffered lines; a failed write drops them. Called with mu_ held.
  void flush_buffer() noexcept {
    if (buffered_ == 0) return;
    write_fd(fd_, buf_.get(), buffered_);
    buffered_ = 0;
  }

  // The locked part of a record: a copy into the shared buffer, written out when full.
  void write_file(const char* p, size_t n, Level level) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) open_current();
    if (fd_ < 0) return;
    if (written_ > file_->max_size) {
      rotate();
      if (fd_ < 0) return;
    }
    if (buffered_ + n > kBufferSize) flush_buffer();
    if (n > kBufferSize) {
      write_fd(fd_, p, n);
    } else {
      std::memcpy(buf_.get() + buffered_, p, n);
      buffered_ += n;
    }
    written_ += n;
    if (level == Level::Error) flush_buffer();
  }

  // Keeps the newest max_count rotated files of this base name; runs after each rotation.
  void remove_loop() {
    std::unique_lock lock(rm_mu_);
    for (;;) {
      rm_cv_.wait(lock, [this] { return stop_ || rm_pending_; });
      if (stop_) return;
      rm_pending_ = false;
      lock.unlock();
      auto files = list_rotated();
      std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
      for (size_t i = file_->max_count; i < files.size(); ++i) {
        std::error_code ec;
        if (!fs::remove(file_->dir / files[i].first, ec) || ec) break;
      }
      lock.lock();
      ++removals_done_;
      rm_cv_.notify_all();
    }
  }

  Filter filter_;
  bool simple_ = true;
  LogLevel simple_level_ = LogLevel::Off;
  LogLevel console_;
  std::optional<FileSpec> file_;

  std::mutex mu_;  // guards the file state below
  static constexpr size_t kBufferSize = 64 * 1024;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // lines not yet written to fd_
  size_t buffered_ = 0;
  uint64_t written_ = 0;
  uint32_t next_index_ = 0;
  bool index_known_ = false;

  std::mutex rm_mu_;
  std::condition_variable rm_cv_;
  bool rm_pending_ = false;
  bool stop_ = false;
  uint64_t removals_done_ = 0;
  std::thread remover_;
};

std::string console_line(const Record& r, int64_t unix_ns, uint64_t thread) {
  fmt::memory_buffer b;
  append_console_line(b, r, unix_ns, thread);
  return fmt::to_string(b);
}

std::string file_line(const Record& r, int64_t unix_ns, uint64_t thread) {
  fmt::memory_buffer b;
  append_file_line(b, r, unix_ns, thread);
  return fmt::to_string(b);
}

}  // namespace internal

VeskLogRecord VeskLogRecord::from(const vesk_base::log::Record& r) {
  VeskLogRecord v{zarvy_time_now(), std::nullopt, std::string(r.target), std::string(r.message),
                  std::nullopt, r.level};
  if (!r.file.empty()) {
    v.file = std::string(r.file);
    v.line = r.line;
  }
  return v;
}

vesk_base::ZarvyResult<FlexiModuleLogger> FlexiModuleLogger::create(const std::filesystem::path& log_dir,
                                                                    LogModuleConfig config) {
  print_line(fmt::format("new logger: dir={}, name={}, level={}, console={}", log_dir.string(), config.name,
                         config.level, config.console));
  std::string pid = std::to_string(::getpid());
  std::string base = config.name == "global" ? pid : config.file_name.value_or(config.name) + "_" + pid;

  std::optional<internal::Filter> filter;
  if (const char* text = std::getenv(internal::kLogFilterEnv)) {
    auto parsed = internal::Filter::parse(text);
    if (!parsed) {
      print_line(fmt::format("invalid {}, use module config: mod={}, value={}", internal::kLogFilterEnv,
                             config.name, text));
    } else {
      for (const auto& d : parsed->directives) {
        bool applies = d.name ? *d.name == config.name : config.name == "global";
        if (!applies) continue;
        print_line(fmt::format("new logger level from {}: mod={}, level={}", internal::kLogFilterEnv, config.name,
                               d.level));
        config.level = config.console = d.level;
        filter = std::move(parsed);
        break;
      }
    }
  }
  if (!filter) {
    LogLevel top = std::max(config.level, config.console);
    print_line(fmt::format("new logger: mod={}, level={}", config.name, top));
    filter = internal::Filter::single(top);
  }

  std::optional<internal::FileSpec> file;
  if (config.file) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec) {
      std::string text = fmt::format("init logger failed! create log dir {}: {}", log_dir.string(), ec.message());
      print_line(text);
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Unknown, std::move(text));
    }
    file = internal::FileSpec{log_dir, base, config.file_max_size, config.file_max_count};
  }
  FlexiModuleLogger m;
  m.logger_ = std::make_shared<internal::PlatformLogger>(std::move(*filter), config.console, std::move(file));
  m.config_ = std::move(config);
  return m;
}

FlexiModuleLogger FlexiModuleLogger::sharing(const FlexiModuleLogger& other, LogModuleConfig config) {
  FlexiModuleLogger m;
  m.logger_ = other.logger_;
  m.config_ = std::move(config);
  return m;
}

vesk_base::ZarvyResult<FlexiLogger> FlexiLogger::create(const LogConfig& config,
                                                        std::vector<std::unique_ptr<VeskLogTarget>> targets) {
  VESK_TRY(auto global, FlexiModuleLogger::create(config.log_dir, config.global));
  FlexiLogger logger(std::move(global));
  LogLevel top = logger.global_.config().level;
  for (const auto& [name, mod] : config.mod_list) {
    if (mod.file_name) {
      auto m = FlexiModuleLogger::create(config.log_dir, mod);
      if (!m) continue;  // its records go to the global module
      print_line(fmt::format("new logger mod with isolate file: {} {}", name, m->config().level));
      top = std::max(top, m->config().level);
      logger.loggers_.emplace_back(name, std::move(*m));
    } else {
      print_line(fmt::format("new logger mod clone from global: {} {}", name, mod.level));
      top = std::max(top, mod.level);
      logger.loggers_.emplace_back(name, FlexiModuleLogger::sharing(logger.global_, mod));
    }
  }
  logger.max_level_ = top;
  logger.targets_ = std::move(targets);
  return logger;
}

namespace {

std::atomic<uint64_t> g_next_logger_id{1};

// The module of recently seen targets, per thread, keyed by the target text's address and
// length: targets are string literals, so an address names one text for the whole process.
struct ModuleCache {
  static constexpr size_t kSlots = 32;
  struct Slot {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t index = 0;  // into loggers_, kGlobalIndex for the global module
  };
  uint64_t logger_id = 0;
  Slot slots[kSlots];
};
constexpr uint32_t kGlobalIndex = UINT32_MAX;
constinit thread_local ModuleCache t_module_cache;

}  // namespace

FlexiLogger::FlexiLogger(FlexiModuleLogger global)
    : id_(g_next_logger_id.fetch_add(1, std::memory_order_relaxed)), global_(std::move(global)) {}

FlexiLogger::FlexiLogger(FlexiLogger&& o) noexcept
    : id_(g_next_logger_id.fetch_add(1, std::memory_order_relaxed)),
      global_(std::move(o.global_)),
      loggers_(std::move(o.loggers_)),
      targets_(std::move(o.targets_)),
      max_level_(o.max_level_) {
  // The moved-from logger has no modules left: its cached indexes must not be used.
  o.id_ = g_next_logger_id.fetch_add(1, std::memory_order_relaxed);
}

uint32_t FlexiLogger::module_index(std::string_view target) const {
  auto segment = target.substr(0, target.find("::"));
  for (size_t i = 0; i < loggers_.size(); ++i) {
    if (loggers_[i].first == segment) return static_cast<uint32_t>(i);
  }
  return kGlobalIndex;
}

const FlexiModuleLogger& FlexiLogger::get_logger(std::string_view target) const {
  auto& c = t_module_cache;
  if (c.logger_id != id_) {
    c = ModuleCache{};
    c.logger_id = id_;
  }
  auto key = reinterpret_cast<uintptr_t>(target.data());
  auto& slot = c.slots[((key >> 3) ^ (key >> 11) ^ target.size()) % ModuleCache::kSlots];
  if (slot.data != target.data() || slot.size != target.size() || !slot.data) {
    slot.index = module_index(target);
    slot.data = target.data();
    slot.size = target.size();
  }
  return slot.index == kGlobalIndex ? global_ : loggers_[slot.index].second;
}

bool FlexiLogger::enabled(vesk_base::log::Level level, std::string_view target) const noexcept {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(get_logger(target).config().level);
}

void FlexiLogger::write(const vesk_base::log::Record& record) noexcept {
  const auto& m = get_logger(record.target);
  if (static_cast<uint8_t>(record.level) > static_cast<uint8_t>(m.config().level)) return;
  m.platform().log(record);
  if (targets_.empty()) return;
  try {
    auto copy = VeskLogRecord::from(record);
    for (auto& t : targets_) t->on_log(copy);
  } catch (...) {
  }
}

void FlexiLogger::flush() noexcept {
  global_.platform().flush();
  for (auto& [name, m] : loggers_) m.platform().flush();
}

}  // namespace vesk_debug
