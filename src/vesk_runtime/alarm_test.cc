#include "vesk_runtime/alarm.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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

  // Many threads re-arming one alarm at once: one deadline wins, and it fires once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) alarm->set(alarms.clock().now() + 2ms);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));
  on_worker(ex, [] {});  // the waits the re-arming replaced have all run out by now
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(cancelled.load(), 0);
  quiet.reset();  // destroyed off the worker
  alarm.reset();
  on_worker(ex, [] {});
}

}  // namespace
}  // namespace vesk_runtime
