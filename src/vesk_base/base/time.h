// Zarvy time, the system's time base: unsigned 64-bit microseconds since 1601-01-01 00:00 UTC.
//
//   uint64_t now = zarvy_time_now();
//   auto wall = zarvy_time_to_system_time(now);
//
// Tests set the clock with set_test_clock(&manual_clock) and release it with set_test_clock(nullptr).
#pragma once

#include <chrono>
#include <cstdint>

#include "vesk_base/base/clock.h"

namespace vesk_base {

// Microseconds from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t kZarvyUnixOffsetMicros = 11644473600000000ULL;

// The current zarvy time (the test clock's value while one is set).
uint64_t zarvy_time_now();

// Unix microseconds to zarvy time: the value plus the offset.
constexpr uint64_t unix_time_to_zarvy_time(uint64_t unix_micros) {
  return unix_micros + kZarvyUnixOffsetMicros;
}

// A wall-clock point to zarvy time, sub-microsecond part dropped. A point before the Unix
// epoch gives the epoch's zarvy time.
uint64_t system_time_to_zarvy_time(std::chrono::system_clock::time_point t);

// Zarvy time to a wall-clock point. A value at or before the Unix epoch gives the epoch; one
// beyond what the wall clock can hold gives its latest point.
std::chrono::system_clock::time_point zarvy_time_to_system_time(uint64_t zarvy_time);

// Makes zarvy_time_now read the wall time of `clock`, or the real clock again with nullptr.
// Process-wide; meant for tests, whose clock stays alive until it is released.
void set_test_clock(const Clock* clock);

}  // namespace vesk_base
