#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_debug/check/tracker.h"
#include "vesk_debug/time_format.h"

namespace vesk_debug {
namespace {

using namespace std::chrono_literals;
using vesk_base::log::Level;
constexpr std::string_view kTracker = "vesk_debug::check::tracker";

TEST(TimeFormat, Iso8601Duration) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {30s, "PT30S"},         {5s, "PT5S"},         {1500ms, "PT1.500S"}, {24h, "P1D"},
      {24h + 5s, "P1DT5S"},   {0s, "PT0S"},         {3700s, "PT3700S"},   {1us, "PT0.000001S"},
      {1ns, "PT0.000000001S"},
  };
  for (auto& [d, text] : cases) EXPECT_EQ(iso8601_duration(d), text);
}

TEST(TimeFormat, Rfc3339HasNumericOffsetAndExactFraction) {
  setenv("TZ", "UTC-8", 1);
  tzset();
  // 2023-05-04T04:34:56Z
  int64_t base = 1683174896LL * 1'000'000'000;
  EXPECT_EQ(rfc3339_local(base), "2023-05-04T12:34:56+08:00");
  EXPECT_EQ(rfc3339_local(base + 120'000'000), "2023-05-04T12:34:56.120+08:00");
  EXPECT_EQ(rfc3339_local(base + 123'456'000), "2023-05-04T12:34:56.123456+08:00");
  EXPECT_EQ(rfc3339_local(base + 1), "2023-05-04T12:34:56.000000001+08:00");
  EXPECT_EQ(log_time_text(base + 123'456'789, true), "2023-05-04 12:34:56.123456 +08:00");
  EXPECT_EQ(panic_time_text(base + 5), "2023_05_04 12:34:56.000000005");
  unsetenv("TZ");
  tzset();
}

std::vector<std::string> wait_lines(vesk_base::log::ScopedCapture& c, size_t n, std::chrono::milliseconds max) {
  auto end = std::chrono::steady_clock::now() + max;
  for (;;) {
    auto m = c.sink().messages(Level::Error, kTracker);
    if (m.size() >= n || std::chrono::steady_clock::now() > end) return m;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(TimeoutTracker, OverrunLogsOneLineAndEarlyDropLogsNone) {
  vesk_base::log::ScopedCapture capture;
  {
    // "early" is dropped right after it is made, far inside its limit however loaded the
    // machine is; the checks below wait for the tracker rather than for a fixed time.
    const auto made = std::chrono::steady_clock::now();
    TimeoutTracker early(TimeoutTrackerCategory::Scope, "early", 2s);
    early = TimeoutTracker::new_scope("replaced", 600s);  // drops "early" before its limit
    TimeoutTracker late = TimeoutTracker::new_scope("late", 100ms);
    auto lines = wait_lines(capture, 1, 60s);
    std::this_thread::sleep_until(made + 2500ms);  // past the limit of the dropped one, and a rescan
    lines = capture.sink().messages(Level::Error, kTracker);
    EXPECT_EQ(lines, std::vector<std::string>{"tracker during extend limit: categroy=scope, name=late, dur=PT0.100S"});
  }
}

TEST(TimeoutTracker, NothingIsWrittenWithLoggingOff) {
  vesk_base::log::ScopedCapture capture(Level::Off);
  auto t = TimeoutTracker::new_scope("quiet", 0s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(capture.sink().records().empty());
}

struct Mode {
  std::string text;
};

}  // namespace
}  // namespace vesk_debug

template <>
struct fmt::formatter<vesk_debug::Mode> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const vesk_debug::Mode& m, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(m.text, ctx);
  }
};

namespace vesk_debug {
namespace {

TEST(ReenterCheckedMutex, SecondThreadWaitsForTheHolder) {
  vesk_base::log::ScopedCapture capture;
  ReenterCheckedMutex<int> m(0);
  auto g = m.lock().unwrap();
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto g2 = m.lock().unwrap();
    *g2 += 1;
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  *g = 10;
  { auto release = std::move(g); }
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(*m.lock().unwrap(), 11);  // lock, release, lock again on one thread
  EXPECT_TRUE(capture.sink().messages(Level::Error).empty());
}

TEST(ReenterCheckedMutex, GuardDisplaysAsItsValue) {
  ReenterCheckedMutex<Mode> m(Mode{"daemon"});
  auto g = m.lock().unwrap();
  EXPECT_EQ(fmt::format("{}", g), "daemon");
}

TEST(ReenterCheckedMutex, HoldPastTheLimitLogsOneLockLine) {
  vesk_base::log::ScopedCapture capture;
  ReenterCheckedMutex<int> m(0);
  {
    auto g = m.lock_with_limit(100ms).unwrap();
    auto lines = wait_lines(capture, 1, 60s);
    std::this_thread::sleep_for(300ms);
  }
  auto lines = capture.sink().messages(Level::Error, kTracker);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tracker during extend limit: categroy=lock, name=", 0), 0u);
  EXPECT_NE(lines[0].find(", dur=PT0.100S"), std::string::npos);
  // A short hold logs nothing.
  { auto g = m.lock_with_limit(1s).unwrap(); }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capture.sink().messages(Level::Error, kTracker).size(), 1u);
}

TEST(ReenterCheckedMutex, HolderLeavingByExceptionPoisons) {
  ReenterCheckedMutex<int> m(0);
  try {
    auto g = m.lock().unwrap();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  auto r = m.lock();
  EXPECT_TRUE(r.is_poisoned());
  EXPECT_EQ(*r.guard(), 0);  // the value is still reachable
}

TEST(ReenterCheckedMutex, PoisonedResultStartsNoTracker) {
  vesk_base::log::ScopedCapture capture;
  ReenterCheckedMutex<int> m(0);
  try {
    auto g = m.lock().unwrap();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  {
    auto r = m.lock_with_limit(50ms);
    ASSERT_TRUE(r.is_poisoned());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(capture.sink().messages(Level::Error, kTracker).empty());
}

// A lock taken and released inside a destructor that runs during unwinding sees the same
// in-flight exception at both ends, so it must not poison.
struct LocksDuringUnwind {
  ReenterCheckedMutex<int>& m;
  unsigned seen = 0;
  int standard = 0;
  ~LocksDuringUnwind() {
    seen = check_internal::uncaught_exception_count();
    standard = std::uncaught_exceptions();
    auto g = m.lock().unwrap();
    *g += 1;
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(standard, 1);
  }
};

TEST(ReenterCheckedMutex, LockInsideUnwindingDestructorDoesNotPoison) {
  EXPECT_EQ(check_internal::uncaught_exception_count(), 0u);
  ReenterCheckedMutex<int> m(0);
  try {
    LocksDuringUnwind l{m};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  auto r = m.lock();
  EXPECT_FALSE(r.is_poisoned());
  EXPECT_EQ(*r.guard(), 1);
}

TEST(ReenterCheckedMutex, MutexesComingAndGoingWhileWatchedLogOnlyTheLongHold) {
  vesk_base::log::ScopedCapture capture;
  ReenterCheckedMutex<int> slow(0);
  auto held = slow.lock_with_limit(100ms).unwrap();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      auto end = std::chrono::steady_clock::now() + 600ms;
      while (std::chrono::steady_clock::now() < end) {
        auto m = std::make_unique<ReenterCheckedMutex<int>>(0);
        auto g = m->lock_with_limit(100ms).unwrap();
        *g += 1;
      }
    });
  }
  for (auto& w : workers) w.join();
  auto lines = capture.sink().messages(Level::Error, kTracker);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tracker during extend limit: categroy=lock, name=", 0), 0u);
}

TEST(ReenterCheckedMutexDeathTest, RelockOnTheHoldingThreadIsFatal) {
  ReenterCheckedMutex<int> m(0);
  EXPECT_DEATH(
      {
        auto g = m.lock().unwrap();
        auto g2 = m.lock().unwrap();
      },
      "assertion `left != right` failed\n  left: ThreadId\\([0-9]+\\)\n right: ThreadId\\([0-9]+\\)");
}

}  // namespace
}  // namespace vesk_debug
