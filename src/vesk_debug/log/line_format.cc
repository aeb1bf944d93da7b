#include "vesk_debug/log/line_format.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace vesk_debug::log_internal {
namespace {

using vesk_base::log::Record;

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

}  // namespace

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

}  // namespace vesk_debug::log_internal
