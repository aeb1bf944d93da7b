#include "vesk_runtime/alarm.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"

namespace vesk_runtime {
namespace {

using namespace std::chrono_literals;
using vesk_base::Alarm;
using vesk_base::testing::eventually;

// Runs `fn` on the worker of `ex` and waits for it, so a test touches its alarms only there.
void on_worker(Executor ex, std::function<void()> fn) {
  std::promise<void> done;
  boost::asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(WorkerAlarm, FiresOnceOnItsWorkerNoEarlierThanItsDeadline) {
  const Executor ex = next_executor();
  WorkerAlarmFactory alarms(ex);
  std::unique_ptr<Alarm> alarm;
  std::thread::id worker;
  std::atomic<int> fired{0};
  std::atomic<bool> on_owner{false}, not_early{false}, unset_when_run{false};
  vesk_base::SteadyTime deadline;
  on_worker(ex, [&] {
    worker = std::this_thread::get_id();
    alarm = alarms.create_alarm([&] {
      on_owner = std::this_thread::get_id() == worker;
      not_early = alarms.clock().now() >= deadline;
      unset_when_run = !alarm->is_set();
      ++fired;
    });
    deadline = alarms.clock().now() + 20ms;
    alarm->set(deadline);
    EXPECT_TRUE(alarm->is_set());
  });
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  EXPECT_TRUE(on_owner);
  EXPECT_TRUE(not_early);
  EXPECT_TRUE(unset_when_run);
  on_worker(ex, [&] { alarm.reset(); });
  EXPECT_EQ(fired.load(), 1);
}

TEST(WorkerAlarm, ReplacedCancelledAndDestroyedDeadlinesNeverFire) {
  const Executor ex = next_executor();
  WorkerAlarmFactory alarms(ex);
  std::atomic<int> replaced{0}, cancelled{0}, destroyed{0}, marker{0}, inside_set{-1};
  std::unique_ptr<Alarm> a, b, c, m;
  on_worker(ex, [&] {
    const auto now = alarms.clock().now();
    a = alarms.create_alarm([&] { ++replaced; });
    a->set(now + 1h);
    a->set(now - 1s);  // the later set wins; a past deadline fires at the next chance
    inside_set = replaced.load();
    b = alarms.create_alarm([&] { ++cancelled; });
    b->set(now - 1s);
    b->cancel();
    EXPECT_FALSE(b->is_set());
    b->cancel();  // a second cancel is a no-op
    c = alarms.create_alarm([&] { ++destroyed; });
    c->set(now - 1s);
    c.reset();
    m = alarms.create_alarm([&] { ++marker; });
    m->set(now);
  });
  ASSERT_TRUE(eventually([&] { return marker.load() == 1 && replaced.load() == 1; }));
  on_worker(ex, [&] {});  // whatever the cancelled waits left queued has run by now
  EXPECT_EQ(inside_set.load(), 0);
  EXPECT_EQ(replaced.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(destroyed.load(), 0);
  on_worker(ex, [&] {
    a.reset();
    b.reset();
    m.reset();
  });
}

TEST(WorkerAlarm, CallbackMayRearmOrDestroyItsAlarm) {
  const Executor ex = next_executor();
  WorkerAlarmFactory alarms(ex);
  std::atomic<int> ticks{0};
  std::atomic<bool> gone{false};
  std::unique_ptr<Alarm> periodic, once;
  on_worker(ex, [&] {
    periodic = alarms.create_alarm([&] {
      if (++ticks < 3) periodic->set(alarms.clock().now() + 1ms);
    });
    periodic->set(alarms.clock().now());
    once = alarms.create_alarm([&] {
      once.reset();
      gone = true;
    });
    once->set(alarms.clock().now());
  });
  ASSERT_TRUE(eventually([&] { return ticks.load() == 3 && gone.load(); }));
  on_worker(ex, [&] {
    EXPECT_FALSE(periodic->is_set());
    periodic.reset();
  });
  EXPECT_EQ(ticks.load(), 3);
}

TEST(WorkerAlarm, SetCancelAndDestroyFromOtherThreads) {
  const Executor ex = next_executor();
  WorkerAlarmFactory alarms(ex);
  std::atomic<int> fired{0}, cancelled{0};
  std::atomic<bool> on_worker_thread_when_run{false};
  std::thread::id worker;
  on_worker(ex, [&] { worker = std::this_thread::get_id(); });

  // Set from this (non-worker) thread: it fires, on the worker.
  auto alarm = alarms.create_alarm([&] {
    on_worker_thread_when_run = std::this_thread::get_id() == worker;
    ++fired;
  });
  alarm->set(alarms.clock().now() + 1ms);
  EXPECT_TRUE(alarm->is_set());
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  EXPECT_TRUE(on_worker_thread_when_run);
  EXPECT_FALSE(alarm->is_set());

  // Cancelled from here before its deadline: it never fires.
  auto quiet = alarms.create_alarm([&] { ++cancelled; });
  quiet->set(alarms.clock().now() + 50ms);
  quiet->cancel();
  EXPECT_FALSE(quiet->is_set());

  // Many threads re-arming one alarm at once, to a deadline no loaded machine reaches while they
  // run (a nearer one could fire between two sets and be armed again); then one set that is due
  // at once replaces all their waits, and it fires once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) alarm->set(alarms.clock().now() + 1h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(alarm->is_set());
  on_worker(ex, [] {});
  EXPECT_EQ(fired.load(), 1);
  alarm->set(alarms.clock().now());
  ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));
  on_worker(ex, [] {});  // the waits the re-arming replaced have all run out by now
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(cancelled.load(), 0);
  quiet.reset();  // destroyed off the worker
  alarm.reset();
  on_worker(ex, [] {});
}

// The callbacks of one factory run one at a time, in order of deadline (ties in the order they
// were set), whatever order and thread they were set from: protocol state that one thread of
// alarms served relies on it.
TEST(WorkerAlarm, OneFactorysCallbacksRunOneAtATimeInDeadlineOrder) {
  WorkerAlarmFactory alarms;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most_inside{0};
  // The worker is held in a first callback until every other alarm is set, so no set races the
  // firing.
  std::atomic<bool> all_set{false};
  auto gate = alarms.create_alarm([&] { (void)eventually([&] { return all_set.load(); }); });
  const auto base = alarms.clock().now();
  gate->set(base - 1s);
  std::vector<std::unique_ptr<Alarm>> set;
  std::vector<std::thread> setters;
  std::mutex set_mu;
  // Deadlines 30, 10, 20, 20, 20 ms before now; the three ties set from this thread in turn.
  const std::vector<std::pair<int, int>> cases = {{3, 30}, {1, 10}, {21, 20}, {22, 20}, {23, 20}};
  for (const auto& [name, before] : cases) {
    auto alarm = alarms.create_alarm([&, name] {
      int now_inside = ++inside;
      int seen = most_inside.load();
      while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      std::this_thread::sleep_for(1ms);  // room for a second callback to overlap, were it let
      --inside;
    });
    alarm->set(base - std::chrono::milliseconds(100 - before));
    set.push_back(std::move(alarm));
  }
  all_set = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == cases.size();
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 21, 22, 23, 3}));
  EXPECT_EQ(most_inside.load(), 1);
}

// An alarm destroyed on another thread while its callback runs waits for the callback to
// return, so the owner may free what the callback reads as soon as the destructor returns.
TEST(WorkerAlarm, DestroyedElsewhereWaitsForItsRunningCallback) {
  WorkerAlarmFactory alarms;
  std::promise<void> entered, destroying;
  std::atomic<bool> returned{false};
  auto alarm = alarms.create_alarm([&] {
    entered.set_value();
    destroying.get_future().wait();
    std::this_thread::sleep_for(20ms);  // a destructor that did not wait would be gone by now
    returned = true;
  });
  alarm->set(alarms.clock().now());
  entered.get_future().wait();
  destroying.set_value();
  alarm.reset();
  EXPECT_TRUE(returned.load());
}

// A callback that holds the last reference to what owns the alarms (a stack, through a weak
// pointer it locked) ends them on the worker, inside their own callback: nothing waits for
// itself, and the factory goes.
TEST(WorkerAlarm, LastHolderLetGoInsideItsOwnCallback) {
  struct Owner {
    WorkerAlarmFactory alarms;
    std::unique_ptr<Alarm> alarm;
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
    last.reset();  // the alarm and its factory go here, on the worker
  });
  {
    std::lock_guard lock(mu);
    held = owner;
  }
  owner->alarm->set(owner->alarms.clock().now());
  owner.reset();
  ASSERT_TRUE(eventually([&] { return fired.load() && weak.expired(); }));
}

// Alarms outlive the runtime in whatever holds them (an open stack does until the process
// ends): after shutdown they fall silent, and setting, cancelling and destroying them, and their
// factory, stay safe from any thread. The next runtime serves new factories.
TEST(WorkerAlarm, AlarmsFallSilentWhenTheRuntimeShutsDown) {
  auto alarms = std::make_unique<WorkerAlarmFactory>();
  std::atomic<int> fired{0};
  auto ticking = alarms->create_alarm([&] { ++fired; });
  auto later = alarms->create_alarm([&] { ++fired; });
  ticking->set(alarms->clock().now());
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  later->set(alarms->clock().now() + 1h);
  // A thread that keeps setting across the shutdown, as a stack's receive threads would.
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop.load()) {
      ticking->set(alarms->clock().now() + 1h);
      ticking->cancel();
    }
  });
  shutdown();
  stop = true;
  setter.join();
  const int before = fired.load();
  ticking->set(alarms->clock().now() - 1s);
  EXPECT_TRUE(ticking->is_set());
  later->cancel();
  EXPECT_FALSE(later->is_set());
  later.reset();
  alarms.reset();
  ticking.reset();
  EXPECT_EQ(fired.load(), before);

  WorkerAlarmFactory fresh;
  std::atomic<bool> again{false};
  auto alarm = fresh.create_alarm([&] { again = true; });
  alarm->set(fresh.clock().now());
  ASSERT_TRUE(eventually([&] { return again.load(); }));
}

}  // namespace
}  // namespace vesk_runtime
