/*
 * Pins down the conversions between zarvy time, Unix time and system_clock, and the clock override
 * behind zarvy_time_now(). The expected values show zarvy time as microseconds whose zero lies
 * 11644473600 seconds before the Unix epoch.
 */
#include "vesk_base/base/time.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"

namespace vesk_base {
namespace {

using std::chrono::system_clock;

TEST(ZarvyTime, ConversionsAroundTheUnixEpoch) {
  EXPECT_EQ(unix_time_to_zarvy_time(0), 11644473600000000ULL);
  EXPECT_EQ(zarvy_time_to_system_time(0), system_clock::time_point{});
  // Zarvy 0 and the Unix epoch's own value both give the epoch: earlier times are clamped up, not
  // made negative.
  EXPECT_EQ(zarvy_time_to_system_time(11644473600000000ULL), system_clock::time_point{});
  EXPECT_EQ(zarvy_time_to_system_time(11644473600000001ULL),
            system_clock::time_point{std::chrono::microseconds(1)});
  // The half microsecond is dropped.
  EXPECT_EQ(system_time_to_zarvy_time(system_clock::time_point{std::chrono::nanoseconds(1500)}),
            11644473600000001ULL);
  // Five seconds before the epoch clamps the same way in this direction.
  EXPECT_EQ(system_time_to_zarvy_time(system_clock::time_point{std::chrono::seconds(-5)}), 11644473600000000ULL);
}

TEST(ZarvyTime, RoundTripsAndSaturatesBeyondTheClock) {
  uint64_t t = unix_time_to_zarvy_time(1684108800123456ULL);
  EXPECT_EQ(system_time_to_zarvy_time(zarvy_time_to_system_time(t)), t);
  // A forged far-future time must not overflow the wall clock's representation.
  EXPECT_EQ(zarvy_time_to_system_time(UINT64_MAX - 1), system_clock::time_point::max());
}

TEST(ZarvyTime, TestClockOverridesAndReleases) {
  testing::ManualClock clock;
  const uint64_t fixed = unix_time_to_zarvy_time(12345);
  clock.set_system_now(zarvy_time_to_system_time(fixed));
  set_test_clock(&clock);
  EXPECT_EQ(zarvy_time_now(), fixed);
  clock.advance(std::chrono::microseconds(5));
  // The installed clock is read at each call, so the advance shows without setting it again.
  EXPECT_EQ(zarvy_time_now(), fixed + 5);
  // The override points at a local, so it is removed before that goes.
  set_test_clock(nullptr);
  uint64_t before = system_time_to_zarvy_time(system_clock::now());
  uint64_t now = zarvy_time_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, system_time_to_zarvy_time(system_clock::now()));
}

}  // namespace
}  // namespace vesk_base
