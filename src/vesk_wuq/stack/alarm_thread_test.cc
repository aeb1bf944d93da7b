#include "vesk_wuq/stack/alarm_thread.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"

namespace vesk_wuq {
namespace {

using vesk_base::testing::eventually;

// A callback that holds the last reference to what owns the alarms (a stack, through a weak
// pointer it locked) ends them from their own thread; they stop without waiting for themselves.
TEST(ThreadAlarmsTest, LastHolderLetGoInsideItsOwnCallback) {
  struct Owner {
    ThreadAlarms alarms;
    std::unique_ptr<vesk_base::Alarm> alarm;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  std::atomic<bool> fired{false};
  std::shared_ptr<Owner> held;
  std::mutex mu;
  owner->alarm = owner->alarms.create_alarm([&] {
    std::shared_ptr<Owner> last;
    {
      std::lock_guard lock(mu);
      last = std::move(held);
    }
    fired = true;
    last.reset();  // the alarm and its alarms go here, on the alarm thread
  });
  {
    std::lock_guard lock(mu);
    held = owner;
  }
  owner->alarm->set(owner->alarms.clock().now());
  owner.reset();
  ASSERT_TRUE(eventually([&] { return fired.load() && weak.expired(); }));
}

// Callbacks run one at a time in the order of their deadlines, whatever order they were set in.
TEST(ThreadAlarmsTest, FiresInDeadlineOrder) {
  ThreadAlarms alarms;
  std::mutex mu;
  std::vector<int> order;
  // The thread is held in a first callback until every other alarm is set, so no set can race
  // the firing.
  std::atomic<bool> all_set{false};
  auto gate = alarms.create_alarm([&] { (void)eventually([&] { return all_set.load(); }); });
  const auto base = alarms.clock().now();
  gate->set(base - std::chrono::seconds(1));
  std::vector<std::unique_ptr<vesk_base::Alarm>> set;
  for (int i : {3, 1, 2}) {
    set.push_back(alarms.create_alarm([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    set.back()->set(base - std::chrono::milliseconds(100 - 10 * i));
  }
  all_set = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace vesk_wuq
