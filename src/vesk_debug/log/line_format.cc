#include "vesk_debug/log/line_format.h"

#include <time.h>

#include <algorithm>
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

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
template <size_t N>
char* put(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + (N - 1);
}

constexpr size_t kMaxDecimal = 20;
char* put_decimal(char* p, uint64_t v) {
  char tmp[kMaxDecimal];
  char* end = tmp + sizeof tmp;
  char* q = end;
  do {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return put(p, std::string_view(q, static_cast<size_t>(end - q)));
}

// "[YYYY-mm-dd HH:MM:SS.uuuuuu +hh:mm] ": at most this many bytes.
constexpr size_t kMaxTime = 36;
char* put_time(char* p, int64_t unix_ns, bool with_offset) {
  const auto& c = local_second(unix_ns);
  p[0] = '[';
  std::memcpy(p + 1, c.date, 19);
  p[20] = '.';
  auto us = static_cast<uint32_t>((unix_ns % 1'000'000'000) / 1000);
  for (int i = 26; i > 20; --i) {
    p[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  p += 27;
  if (with_offset) {
    *p++ = ' ';
    std::memcpy(p, c.offset, 6);
    p += 6;
  }
  *p++ = ']';
  *p++ = ' ';
  return p;
}

constexpr std::string_view kUnnamed = "<unnamed>";
// Level names are at most five letters; " [ThreadId(" n ")] [" and "] " ... "\n" around them.
constexpr size_t kMaxFixed = kMaxTime + 5 + 11 + kMaxDecimal + 4 + 2 + 1;

char* put_head(char* p, const Record& r, int64_t unix_ns, uint64_t thread, bool with_offset) {
  p = put_time(p, unix_ns, with_offset);
  p = put(p, vesk_base::log::level_name(r.level));
  p = put(p, " [ThreadId(");
  p = put_decimal(p, thread);
  return put(p, ")] [");
}

char* put_tail(char* p, const Record& r) {
  p = put(p, "] ");
  p = put(p, r.message);
  *p++ = '\n';
  return p;
}

// The buffer grows once to the line's bound; the line is then written with plain stores and
// the buffer cut to what was written.
template <class Write>
void append_line(fmt::memory_buffer& b, size_t bound, Write write) {
  const size_t old = b.size();
  b.resize(old + bound);
  char* end = write(b.data() + old);
  b.resize(static_cast<size_t>(end - b.data()));
}

}  // namespace

size_t file_line_bound(const Record& r) {
  return kMaxFixed + std::max(r.file.size() + 1 + kMaxDecimal, kUnnamed.size() + 2) + r.message.size();
}

char* write_file_line(char* p, const Record& r, int64_t unix_ns, uint64_t thread) {
  p = put_head(p, r, unix_ns, thread, true);
  if (r.file.empty()) {
    p = put(p, "<unnamed>:0");
  } else {
    p = put(p, r.file);
    *p++ = ':';
    p = put_decimal(p, r.line);
  }
  return put_tail(p, r);
}

void append_console_line(fmt::memory_buffer& b, const Record& r, int64_t unix_ns, uint64_t thread) {
  const std::string_view target = r.target.empty() ? kUnnamed : r.target;
  append_line(b, kMaxFixed + target.size() + r.message.size(), [&](char* p) {
    p = put_head(p, r, unix_ns, thread, false);
    p = put(p, target);
    return put_tail(p, r);
  });
}

void append_file_line(fmt::memory_buffer& b, const Record& r, int64_t unix_ns, uint64_t thread) {
  append_line(b, file_line_bound(r), [&](char* p) { return write_file_line(p, r, unix_ns, thread); });
}

// The writer's own form when it has neither files nor a console level: "INFO [target] msg".
void append_plain_line(fmt::memory_buffer& b, const Record& r) {
  append_line(b, kMaxFixed + r.target.size() + r.message.size(), [&](char* p) {
    p = put(p, vesk_base::log::level_name(r.level));
    p = put(p, " [");
    p = put(p, r.target);
    return put_tail(p, r);
  });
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
