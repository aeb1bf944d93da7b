/*
 * Turns Unix nanosecond counts and durations into text. The clock formats share local_parts, which
 * splits a count into local calendar fields and a nanosecond part, and offset_text adds the zone's
 * offset where the format has one. Durations and zarvy_time_now do not depend on the time zone.
 */
#include "vesk_debug/time_format.h"

#include <time.h>

#include <fmt/format.h>

namespace vesk_debug {
namespace {

struct LocalParts {
  struct tm tm {};
  int64_t nanos = 0;  // within the second, 0..999999999
};

LocalParts local_parts(int64_t unix_ns) {
  LocalParts p;
  int64_t secs = unix_ns / 1'000'000'000;
  p.nanos = unix_ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives second 0 and
  // nanos -1, which becomes second -1 and nanos 999999999.
  if (p.nanos < 0) {
    p.nanos += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  localtime_r(&t, &p.tm);
  return p;
}

std::string offset_text(const struct tm& tm) {
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // Made positive so that the remainder is too: -12600 prints as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string rfc3339_local(int64_t unix_ns) {
  auto p = local_parts(unix_ns);
  std::string frac;
  if (p.nanos == 0) {
  } else if (p.nanos % 1'000'000 == 0) {
    frac = fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1000 == 0) {
    frac = fmt::format(".{:06}", p.nanos / 1000);
  } else {
    frac = fmt::format(".{:09}", p.nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, frac, offset_text(p.tm));
}

std::string iso8601_duration(std::chrono::nanoseconds d) {
  int64_t total = d.count();
  bool negative = total < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and one
  // after it, in unsigned: -5 gives 4, then 5.
  uint64_t mag = negative ? static_cast<uint64_t>(-(total + 1)) + 1 : static_cast<uint64_t>(total);
  uint64_t secs = mag / 1'000'000'000;
  uint64_t nanos = mag % 1'000'000'000;
  uint64_t days = secs / 86400;
  secs %= 86400;
  std::string out = negative ? "-P" : "P";
  if (days != 0) out += fmt::format("{}D", days);
  // Whole days drop the time part, but zero days force it, as a bare "P" is no duration.
  if (days == 0 || secs != 0 || nanos != 0) {
    out += fmt::format("T{}", secs);
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
    out += "S";
  }
  return out;
}

std::string log_time_text(int64_t unix_ns, bool with_offset) {
  auto p = local_parts(unix_ns);
  // Digits below a microsecond are cut, not rounded: 1999 ns prints as .000001.
  auto text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", p.tm.tm_year + 1900,
                          p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                          p.nanos / 1000);
  if (with_offset) {
    text += ' ';
    text += offset_text(p.tm);
  }
  return text;
}

std::string panic_time_text(int64_t unix_ns) {
  auto p = local_parts(unix_ns);
  return fmt::format("{:04}_{:02}_{:02} {:02}:{:02}:{:02}.{:09}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos);
}

uint64_t zarvy_time_now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The 11644473600 seconds from 1601 to 1970, in microseconds.
  return static_cast<uint64_t>(us) + 11644473600000000ull;
}

}  // namespace vesk_debug
