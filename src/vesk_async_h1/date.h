// The HTTP date: a point in time as the 29-character IMF-fixdate.
//
//   fmt_http_date(std::chrono::system_clock::from_time_t(0));  // "Thu, 01 Jan 1970 00:00:00 GMT"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vesk_base/base/error.h"

namespace vesk_async_h1 {

struct HttpDate {
  uint16_t year;     // at most 9999
  uint8_t month;     // 1..12
  uint8_t day;       // 1..31
  uint8_t hour;      // 0..23
  uint8_t minute;    // 0..59
  uint8_t second;    // 0..59
  uint8_t weekday;   // 1 Monday .. 7 Sunday

  // Refuses times before 1970-01-01 00:00:00 UTC or after 9999-12-31 23:59:59 UTC.
  static vesk_base::ZarvyResult<HttpDate> from_system_time(std::chrono::system_clock::time_point t);
  static vesk_base::ZarvyResult<HttpDate> from_unix_seconds(int64_t secs);
  // Writes the 29 characters to `out`.
  void format(char* out) const;
  std::string to_string() const;
};

// The IMF-fixdate of `t`; the system only passes the current clock. A time outside the range
// gives the nearest end of it.
std::string fmt_http_date(std::chrono::system_clock::time_point t);

// The IMF-fixdate of the current clock. Formatted at most once a second on each thread: every
// answer carries it, and the text changes only once a second.
const std::string& http_date_now();

}  // namespace vesk_async_h1
