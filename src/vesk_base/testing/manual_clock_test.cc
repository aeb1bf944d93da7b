/*
 * Drives a clock that moves only on request and checks when its alarms fire. Each test sets alarms
 * on its own ManualClock, moves time with advance or runs what is due with fire_due, then compares
 * what the callbacks recorded with the expected moments.
 */
#include "vesk_base/testing/manual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk_base::testing {
namespace {

using std::chrono::milliseconds;

TEST(ManualClock, FiresAlarmsInDeadlineOrderWithTheClockAtEachDeadline) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  const SystemTime wall = clock.system_now();
  std::vector<std::string> fired;
  std::unique_ptr<Alarm> re_armed;
  auto a = clock.create_alarm([&] { fired.push_back("a@" + std::to_string((clock.now() - start) / milliseconds(1))); });
  auto b = clock.create_alarm([&] {
    fired.push_back("b@" + std::to_string((clock.now() - start) / milliseconds(1)));
    // Set from a callback within the span: fires in the same advance.
    re_armed->set(clock.now() + milliseconds(5));
  });
  // The callback of b uses re_armed only when it fires, so this alarm may be created after b but
  // must exist before the clock reaches 10 ms.
  re_armed = clock.create_alarm([&] { fired.push_back("c@" + std::to_string((clock.now() - start) / milliseconds(1))); });
  auto cancelled = clock.create_alarm([&] { fired.push_back("never"); });
  a->set(start + milliseconds(30));
  b->set(start + milliseconds(10));
  cancelled->set(start + milliseconds(20));
  cancelled->cancel();
  EXPECT_EQ(clock.armed_count(), 2u);
  EXPECT_EQ(clock.next_deadline(), start + milliseconds(10));

  clock.advance(milliseconds(9));
  EXPECT_TRUE(fired.empty());
  // 9 + 91 = 100 ms: b fires at 10 and sets c for 15, which comes before a at 30. Time then runs
  // on to 100 although nothing is due after 30.
  clock.advance(milliseconds(91));
  EXPECT_EQ(fired, (std::vector<std::string>{"b@10", "c@15", "a@30"}));
  EXPECT_EQ(clock.now(), start + milliseconds(100));
  EXPECT_EQ(clock.system_now(), wall + milliseconds(100));
  EXPECT_FALSE(a->is_set());
  EXPECT_EQ(clock.next_deadline(), SteadyTime::max());
}

TEST(ManualClock, PastDeadlineFiresWithoutMovingTimeAndResetReplaces) {
  ManualClock clock;
  int fired = 0;
  auto alarm = clock.create_alarm([&] { ++fired; });
  alarm->set(clock.now() + milliseconds(50));
  alarm->set(clock.now() - milliseconds(50));  // replaces the first deadline
  const SteadyTime before = clock.now();
  clock.fire_due();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), before);
  // Passes the replaced deadline at +50 ms, so a first setting left in place would raise the count
  // to 2.
  clock.advance(milliseconds(100));
  EXPECT_EQ(fired, 1);
}

TEST(ManualClock, AlarmDestroyedByItsOwnCallback) {
  ManualClock clock;
  std::unique_ptr<Alarm> alarm;
  int fired = 0;
  alarm = clock.create_alarm([&] {
    ++fired;
    // The alarm goes away while its own callback is running, so the clock must not rely on it once
    // the callback returns.
    alarm.reset();
  });
  alarm->set(clock.now());
  clock.fire_due();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(alarm, nullptr);
}

}  // namespace
}  // namespace vesk_base::testing
