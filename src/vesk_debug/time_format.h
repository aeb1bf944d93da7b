// The time texts of log lines, tracker names and panic files, in local time with the
// offset taken from the C library (no time-zone database is needed).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk_debug {

// Nanoseconds since the Unix epoch, for a system clock reading.
inline int64_t unix_nanos(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

// RFC 3339 local time with a numeric offset (never "Z"), the fraction in 0, 3, 6 or 9 digits,
// whichever is exact: "2023-05-04T12:34:56.120+08:00".
std::string rfc3339_local(int64_t unix_ns);

// ISO 8601 duration: "PT30S", "PT1.500S", "P1D", "P1DT5S", "PT0S"; seconds never split into
// hours or minutes.
std::string iso8601_duration(std::chrono::nanoseconds d);

// "%Y-%m-%d %H:%M:%S%.6f", and with `with_offset` " %:z" after it.
std::string log_time_text(int64_t unix_ns, bool with_offset);

// "%Y_%m_%d %H:%M:%S.%f" with nine fraction digits.
std::string panic_time_text(int64_t unix_ns);

// Microseconds since 1601-01-01 00:00 UTC.
uint64_t zarvy_time_now();

}  // namespace vesk_debug
