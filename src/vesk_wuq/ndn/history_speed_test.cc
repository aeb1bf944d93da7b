#include "vesk_wuq/ndn/history_speed.h"

#include <gtest/gtest.h>

namespace vesk_wuq::ndn {
namespace {

constexpr uint64_t kSec = 1'000'000;
constexpr uint64_t kT0 = 1'000 * kSec;

TEST(HistorySpeed, DecaysAndCountsPeriods) {
  auto h = *HistorySpeed::create(0, HistorySpeedConfig{}, kT0);
  EXPECT_EQ(h.capacity(), 20u);
  EXPECT_EQ(h.latest(), 0u);
  EXPECT_EQ(h.average(), 0u);

  // 2.5 periods: two samples, the first decayed twice and the second once.
  h.update(1000, kT0 + 5 * kSec / 2);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.latest(), 1000u);
  EXPECT_EQ(h.average(), (0 + 500 + 1000) / 3u);
  // Less than a period appends nothing but moves the last update.
  h.update(4000, kT0 + 3 * kSec);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.last_update(), kT0 + 3 * kSec);
  h.update(4000, kT0 + 4 * kSec - 1);  // 1 s less 1 µs after the last update: still nothing
  EXPECT_EQ(h.size(), 3u);
  // The same instant or earlier changes nothing.
  h.update(9, kT0 + 3 * kSec);
  EXPECT_EQ(h.latest(), 1000u);
  // Without a current speed the newest sample repeats.
  h.update(std::nullopt, kT0 + 5 * kSec - 1);
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.latest(), 1000u);
}

TEST(HistorySpeed, CapacityBoundsTheSamples) {
  auto h = *HistorySpeed::create(7, HistorySpeedConfig{}, kT0);
  for (uint64_t i = 1; i <= 21; ++i) h.update(100, kT0 + i * kSec);
  EXPECT_EQ(h.size(), 20u);
  // Far past the window: the list restarts with the value, decayed between appends.
  h.update(64, kT0 + 100 * kSec);
  EXPECT_EQ(h.size(), 20u);
  EXPECT_EQ(h.latest(), 64u);
  EXPECT_LT(h.average(), 64u);

  HistorySpeedConfig zero;
  zero.atomic_interval = Duration(0);
  EXPECT_FALSE(HistorySpeed::create(0, zero, kT0).has_value());
  HistorySpeedConfig short_window;
  short_window.expire = std::chrono::milliseconds(500);
  auto empty = *HistorySpeed::create(5, short_window, kT0);
  empty.update(9, kT0 + 2 * kSec);
  EXPECT_EQ(empty.latest(), 0u);
  EXPECT_EQ(empty.average(), 0u);
}

TEST(HistorySpeed, SpeedOfClampsAndRepeatsAtTheSameInstant) {
  EXPECT_EQ(speed_of(3000, 2 * kSec, 5), 1500u);
  EXPECT_EQ(speed_of(3000, 0, 5), 5u);
  EXPECT_EQ(speed_of(UINT64_MAX, 1, 0), UINT32_MAX);
}

}  // namespace
}  // namespace vesk_wuq::ndn
