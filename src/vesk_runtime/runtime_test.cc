#include "vesk_runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_runtime/alarm.h"

namespace vesk_runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kForever = std::chrono::hours(1);

// Sets *flag when the frame holding it is destroyed: shows that a cancelled task unwound.
struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

Task<ZarvyResult<int>> value_after(int v, Duration d) {
  co_await sleep(d);
  co_return v;
}

// Sleeps "forever"; *unwound is set when it has been cancelled and unwound. `started`, if
// given, is set once it runs, so a test can cancel it mid-wait rather than before it started.
Task<ZarvyResult<int>> sleep_forever(std::atomic<bool>* unwound, std::promise<void>* started = nullptr) {
  SetOnExit exit{unwound};
  if (started != nullptr) started->set_value();
  co_await sleep(kForever);
  co_return 0;
}

TEST(Spawn, JoinsFromTaskAndFromPlainThread) {
  std::vector<JoinHandle<ZarvyResult<int>>> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(spawn(value_after(i, 1ms)));

  // Half are joined by a task, half by plain threads.
  auto joiner = [&]() -> Task<ZarvyResult<int>> {
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
      VESK_CO_TRY(int v, co_await handles[i].join());
      sum += v;
    }
    co_return sum;
  };
  std::vector<std::future<int>> waits;
  for (int i = 8; i < 16; ++i) {
    waits.push_back(std::async(std::launch::async, [&, i] { return handles[i].wait().value(); }));
  }
  ZarvyResult<int> first_half = block_on(joiner());
  ASSERT_TRUE(first_half.has_value());
  EXPECT_EQ(*first_half, 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
  int second_half = 0;
  for (auto& w : waits) second_half += w.get();
  EXPECT_EQ(second_half, 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15);

  // The result is handed out once.
  EXPECT_EQ(handles[0].wait().error().code(), ZarvyErrorCode::ErrorState);
}

TEST(Spawn, TasksRunOnWorkersAndPlainResultsAreWrapped) {
  auto where = []() -> Task<bool> { co_return on_worker_thread(); };
  ZarvyResult<bool> r = block_on(where());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(on_worker_thread());

  auto nothing = []() -> Task<void> { co_return; };
  EXPECT_TRUE(block_on(nothing()).has_value());
}

// A task spawned onto its spawner's own worker starts from that worker's queue, never inside
// the spawn call: a spawner holding a lock the new task takes must not deadlock.
TEST(Spawn, TaskOnTheSpawnersWorkerStartsAfterSpawnReturns) {
  auto body = []() -> Task<ZarvyResult<bool>> {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto mark = [](std::shared_ptr<std::atomic<bool>> s) -> Task<ZarvyResult<void>> {
      s->store(true);
      co_return ZarvyResult<void>{};
    };
    auto handle = spawn_on(executor(), mark(started));
    bool inline_start = started->load();
    VESK_CO_TRY(co_await handle.join());
    co_return !inline_start && started->load();
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "the spawned task ran inside spawn_on";
}

TEST(Spawn, AbortCancelsTheAwaitedOperation) {
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto handle = spawn(sleep_forever(&unwound, &started));
  started.get_future().wait();
  handle.abort();
  ZarvyResult<int> r = handle.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Aborted);
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(handle.is_finished());
}

TEST(Spawn, AbortBeforeStartSkipsTheTask) {
  // One worker, held busy, so the task cannot start before it is aborted.
  shutdown();
  ASSERT_TRUE(set_worker_threads(1).has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(executor(), [released] { released.wait(); });
  std::atomic<bool> ran{false};
  auto task = [&]() -> Task<ZarvyResult<int>> {
    ran = true;
    co_return 1;
  };
  auto handle = spawn(task());
  handle.abort();
  release.set_value();
  EXPECT_EQ(handle.wait().error().code(), ZarvyErrorCode::Aborted);
  EXPECT_FALSE(ran.load());
  shutdown();
}

TEST(Spawn, AbortAfterFinishKeepsTheResult) {
  auto handle = spawn(value_after(7, 0ms));
  while (!handle.is_finished()) std::this_thread::yield();
  handle.abort();
  EXPECT_EQ(handle.wait().value(), 7);
}

TEST(Spawn, AbortWakesAJoiningTask) {
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto target = spawn(sleep_forever(&unwound, &started));
  started.get_future().wait();
  auto joiner = spawn([](JoinHandle<ZarvyResult<int>> h) -> Task<ZarvyResult<int>> {
    co_return co_await h.join();
  }(target));
  target.abort();
  EXPECT_EQ(joiner.wait().error().code(), ZarvyErrorCode::Aborted);
}

TEST(Spawn, ExceptionBecomesFailed) {
  auto thrower = []() -> Task<ZarvyResult<int>> {
    co_await sleep(0ms);
    throw std::runtime_error("boom");
  };
  ZarvyResult<int> r = block_on(thrower());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Failed);
  EXPECT_NE(r.error().msg().find("boom"), std::string::npos);
}

TEST(Timeout, InnerResultWhenItEndsFirst) {
  auto r = block_on(timeout(kForever, value_after(5, 1ms)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);

  // An inner error is the inner task's own, not a timeout.
  auto failing = []() -> Task<ZarvyResult<int>> { co_return ZarvyError(ZarvyErrorCode::NotFound, "x"); };
  EXPECT_EQ(block_on(timeout(kForever, failing())).error().code(), ZarvyErrorCode::NotFound);
}

TEST(Timeout, FiresAndCancelsTheInnerTask) {
  std::atomic<bool> unwound{false};
  auto body = [&]() -> Task<ZarvyResult<bool>> {
    ZarvyResult<int> r = co_await timeout(10ms, sleep_forever(&unwound));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
    EXPECT_EQ(r.error().msg(), "future has timed out");
    // The inner task has unwound before timeout returns.
    co_return unwound.load();
  };
  ZarvyResult<bool> r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Timeout, InnerExceptionIsPassedOnAtOnce) {
  auto thrower = []() -> Task<ZarvyResult<int>> {
    co_await sleep(0ms);
    throw std::runtime_error("inner");
  };
  // Were the exception swallowed, this would wait for the deadline and report Timeout.
  ZarvyResult<int> r = block_on(timeout(kForever, thrower()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Failed);
  EXPECT_NE(r.error().msg().find("inner"), std::string::npos);
}

TEST(Timeout, AbortOfTheOuterTaskReachesTheInner) {
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto outer = [&]() -> Task<ZarvyResult<int>> {
    co_return co_await timeout(kForever, sleep_forever(&unwound, &started));
  };
  auto handle = spawn(outer());
  started.get_future().wait();
  handle.abort();
  EXPECT_EQ(handle.wait().error().code(), ZarvyErrorCode::Aborted);
  EXPECT_TRUE(unwound.load());
}

// A time-out on alarms: only the alarms' clock decides the expiry, never the wall's.
TEST(AlarmTimeout, ExpiresOnlyOnceTheClockPassesTheDeadline) {
  vesk_base::testing::ManualClock clock;
  std::atomic<bool> unwound{false};
  auto handle = spawn(timeout(clock, 5s, sleep_forever(&unwound)));
  ASSERT_TRUE(vesk_base::testing::eventually([&] { return clock.armed_count() == 1; }));
  EXPECT_EQ(clock.next_deadline(), clock.now() + 5s);
  clock.advance(5s - 1ms);
  // Nothing fired, so nothing is on its way: a short real wait only shows no other time counts.
  EXPECT_FALSE(vesk_base::testing::eventually([&] { return handle.is_finished(); }, 300ms));
  clock.advance(1ms);
  ZarvyResult<int> r = handle.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "future has timed out");
  EXPECT_TRUE(unwound.load()) << "the inner task unwinds before the time-out returns";
  EXPECT_EQ(clock.armed_count(), 0u);
}

TEST(AlarmTimeout, InnerOutcomeWhenItEndsFirst) {
  vesk_base::testing::ManualClock clock;
  ZarvyResult<int> r = block_on(timeout(clock, 5s, value_after(5, 1ms)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
  auto failing = []() -> Task<ZarvyResult<int>> { co_return ZarvyError(ZarvyErrorCode::NotFound, "x"); };
  EXPECT_EQ(block_on(timeout(clock, 5s, failing())).error().code(), ZarvyErrorCode::NotFound);
  auto thrower = []() -> Task<ZarvyResult<int>> {
    co_await sleep(0ms);
    throw std::runtime_error("inner");
  };
  ZarvyResult<int> thrown = block_on(timeout(clock, 5s, thrower()));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code(), ZarvyErrorCode::Failed);
  // Its alarm went with it: a later move of the clock touches nothing.
  EXPECT_EQ(clock.armed_count(), 0u);
  clock.advance(10s);
}

TEST(AlarmTimeout, AbortOfTheOuterTaskReachesTheInner) {
  vesk_base::testing::ManualClock clock;
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto outer = [&]() -> Task<ZarvyResult<int>> {
    co_return co_await timeout(clock, 5s, sleep_forever(&unwound, &started));
  };
  auto handle = spawn(outer());
  started.get_future().wait();
  handle.abort();
  EXPECT_EQ(handle.wait().error().code(), ZarvyErrorCode::Aborted);
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(clock.armed_count(), 0u);
}

// A worker's alarms (on whichever worker, as a stack's are) end the wait too, and the task
// resumes on its own executor.
TEST(AlarmTimeout, WorkerAlarmsResumeTheTaskOnItsOwnExecutor) {
  WorkerAlarmFactory alarms;
  std::atomic<bool> unwound{false};
  auto body = [&]() -> Task<ZarvyResult<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    ZarvyResult<int> r = co_await timeout(alarms, 10ms, sleep_forever(&unwound));
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
    auto after = co_await boost::asio::this_coro::executor;
    co_return ex == after && unwound.load();
  };
  ZarvyResult<bool> r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Sleep, WaitsAtLeastTheDuration) {
  auto body = []() -> Task<ZarvyResult<Duration>> {
    auto start = std::chrono::steady_clock::now();
    co_await sleep(20ms);
    co_return std::chrono::steady_clock::now() - start;
  };
  ZarvyResult<Duration> r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(*r, 20ms);
}

TEST(SpawnBlocking, RunsOffTheExecutorAndResumesOnIt) {
  auto body = []() -> Task<ZarvyResult<std::pair<bool, bool>>> {
    // A move-only job is accepted. (Named first: g++ 12 destroys a lambda temporary with an
    // init-capture twice when it appears inside a co_await expression.)
    auto job = [t = std::make_unique<int>(1)] { return *t == 1 && on_worker_thread(); };
    bool job_on_worker = co_await spawn_blocking(std::move(job));
    co_return std::pair{job_on_worker, on_worker_thread()};
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first);
  EXPECT_TRUE(r->second);
}

TEST(SpawnBlocking, ExceptionOfTheJobIsRethrownInTheTask) {
  auto body = []() -> Task<ZarvyResult<std::string>> {
    try {
      co_await spawn_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  };
  EXPECT_EQ(block_on(body()).value(), "disk");
}

TEST(SpawnBlocking, TimeoutDoesNotWaitForTheJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_done{false};
  auto body = [&]() -> Task<ZarvyResult<int>> {
    auto job = [released, &job_done]() -> ZarvyResult<int> {
      released.wait();
      job_done = true;
      return 1;
    };
    co_return co_await spawn_blocking(std::move(job));
  };
  // The job stays blocked until after timeout has returned.
  EXPECT_EQ(block_on(timeout(10ms, body())).error().code(), ZarvyErrorCode::Timeout);
  EXPECT_FALSE(job_done.load());
  release.set_value();
  shutdown();  // joins the pool, so the job has finished and dropped its result
  EXPECT_TRUE(job_done.load());
}

TEST(Executor, WorkerCountRule) {
  shutdown();
  const char* saved = std::getenv(std::string(kWorkerThreadsEnv).c_str());
  std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string env(kWorkerThreadsEnv);
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t want;
  };
  const std::size_t cpus = processor_count();
  ASSERT_GE(cpus, 1u);
  for (Case c : {Case{nullptr, cpus}, Case{"3", 3}, Case{"1", 1}, Case{"0", cpus}, Case{"two", cpus},
                 Case{"", cpus}, Case{"4x", cpus}}) {
    if (c.value) setenv(env.c_str(), c.value, 1); else unsetenv(env.c_str());
    EXPECT_EQ(configured_worker_threads(), c.want) << (c.value ? c.value : "unset");
  }
  setenv(env.c_str(), "3", 1);
  EXPECT_EQ(worker_threads(), 3u);
  if (saved_value) setenv(env.c_str(), saved_value->c_str(), 1); else unsetenv(env.c_str());
  shutdown();
}

TEST(Executor, SetWorkerThreadsOnlyBeforeStart) {
  shutdown();
  EXPECT_EQ(set_worker_threads(0).error().code(), ZarvyErrorCode::InvalidParam);
  ASSERT_TRUE(set_worker_threads(2).has_value());
  EXPECT_EQ(worker_threads(), 2u);
  EXPECT_EQ(set_worker_threads(4).error().code(), ZarvyErrorCode::ErrorState);
  shutdown();
}

TEST(Executor, ShutdownEndsUnfinishedTasksAndARestartWorks) {
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto handle = spawn(sleep_forever(&unwound, &started));
  started.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return handle.wait(); });
  shutdown();
  ZarvyResult<int> r = waiter.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Aborted);
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(block_on(value_after(3, 0ms)).value(), 3);
}

// What is still open closes before anything of the runtime goes, newest first, while its tasks
// still run; a closer whose handle went first is not run.
TEST(Executor, ShutdownRunsTheClosersStillRegisteredFirst) {
  std::vector<std::string> order;
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  auto handle = spawn(sleep_forever(&unwound, &started));
  started.get_future().wait();
  auto first = close_before_shutdown([&] {
    order.push_back("first");
    EXPECT_FALSE(unwound.load()) << "the tasks are aborted after the closers";
  });
  auto dropped = std::make_unique<ShutdownCloser>(close_before_shutdown([&] { order.push_back("dropped"); }));
  auto second = close_before_shutdown([&] { order.push_back("second"); });
  dropped.reset();
  shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(unwound.load());
  shutdown();  // each runs once
  EXPECT_EQ(order.size(), 2u);
}

// A blocking job still running when the shutdown has aborted the tasks (a stack being opened)
// finishes while the workers run, and what it opens then is closed at once, on live workers.
TEST(Executor, WhatABlockingJobOpensDuringTheShutdownIsClosedWhileTheWorkersRun) {
  std::promise<void> aborted;
  std::shared_future<void> task_aborted = aborted.get_future().share();
  std::promise<void> job_started;
  std::atomic<bool> closed_on_live_workers{false};
  std::optional<ShutdownCloser> opened;
  auto body = [&]() -> Task<void> {
    struct OnUnwind {
      std::promise<void>& p;
      ~OnUnwind() { p.set_value(); }
    } on_unwind{aborted};
    co_await spawn_blocking([&] {
      job_started.set_value();
      task_aborted.wait();
      opened.emplace(close_before_shutdown([&] {
        // A handler posted now still runs: the workers are not stopped yet.
        std::promise<void> ran;
        boost::asio::post(next_executor(), [&] { ran.set_value(); });
        closed_on_live_workers = ran.get_future().wait_for(30s) == std::future_status::ready;
      }));
    });
  };
  auto handle = spawn(body());
  job_started.get_future().wait();
  shutdown();
  EXPECT_TRUE(closed_on_live_workers.load());
  EXPECT_TRUE(opened.has_value());
  EXPECT_EQ(handle.wait().error().code(), ZarvyErrorCode::Aborted);
  // The next runtime registers closers as usual again.
  bool ran = false;
  auto later = close_before_shutdown([&] { ran = true; });
  EXPECT_FALSE(ran);
  shutdown();
  EXPECT_TRUE(ran);
}

// Each worker runs a context of its own: these pin down where tasks land and that work crossing
// contexts still behaves.
class Workers : public ::testing::Test {
 protected:
  static constexpr std::size_t kWorkers = 3;
  void SetUp() override {
    shutdown();
    ASSERT_TRUE(set_worker_threads(kWorkers).has_value());
  }
  void TearDown() override { shutdown(); }
};

Task<ZarvyResult<std::thread::id>> where_am_i() {
  EXPECT_TRUE(on_worker_thread());
  co_return std::this_thread::get_id();
}

TEST_F(Workers, SpawnSpreadsTasksAndExecutorKeepsTheCallersWorker) {
  // From a plain thread, spawn goes round the workers: every worker gets a task.
  std::vector<JoinHandle<ZarvyResult<std::thread::id>>> handles;
  for (std::size_t i = 0; i < 2 * kWorkers; ++i) handles.push_back(spawn(where_am_i()));
  std::set<std::thread::id> threads;
  for (auto& h : handles) threads.insert(h.wait().value());
  EXPECT_EQ(threads.size(), kWorkers);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // From a task, executor() stays on the caller's worker; spawn goes round like next_executor.
  auto body = []() -> Task<ZarvyResult<std::pair<bool, std::size_t>>> {
    const std::thread::id me = std::this_thread::get_id();
    bool local = true;
    for (int i = 0; i < 4; ++i) {
      VESK_CO_TRY(std::thread::id on_ex, co_await spawn_on(executor(), where_am_i()).join());
      local &= on_ex == me;
    }
    std::set<std::thread::id> spread;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      VESK_CO_TRY(std::thread::id t, co_await spawn(where_am_i()).join());
      spread.insert(t);
    }
    co_return std::pair{local, spread.size()};
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first) << "a task started on executor() moved to another worker";
  EXPECT_EQ(r->second, kWorkers) << "spawned tasks did not spread over the workers";
}

TEST_F(Workers, ShutdownEndsTheTasksOfEveryWorker) {
  std::atomic<bool> unwound[kWorkers] = {};
  std::promise<void> started[kWorkers];
  std::vector<JoinHandle<ZarvyResult<int>>> handles;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    handles.push_back(spawn_on(next_executor(), sleep_forever(&unwound[i], &started[i])));
  }
  for (auto& s : started) s.get_future().wait();
  shutdown();
  for (std::size_t i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(handles[i].wait().error().code(), ZarvyErrorCode::Aborted) << i;
    EXPECT_TRUE(unwound[i].load()) << i;
  }
  EXPECT_FALSE(on_worker_thread());
}

TEST_F(Workers, IoObjectsOfAnotherWorkerResumeTheTaskOnItsOwn) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // Sockets and a timer made on one context, used by a task started on the next one.
  Executor other = next_executor();
  Executor mine = next_executor();
  tcp::acceptor acceptor(other, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(other), served(other);
  std::promise<void> reading;
  std::atomic<bool> stayed{false};
  auto body = [&]() -> Task<ZarvyResult<int>> {
    const std::thread::id me = std::this_thread::get_id();
    bool here = true;
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    here &= std::this_thread::get_id() == me;
    co_await acceptor.async_accept(served, asio::use_awaitable);
    here &= std::this_thread::get_id() == me;
    co_await asio::async_write(client, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    co_await asio::async_read(served, asio::buffer(buf), asio::use_awaitable);
    here &= std::this_thread::get_id() == me && std::string_view(buf, 4) == "ping";
    asio::steady_timer timer(other, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    here &= std::this_thread::get_id() == me;
    stayed = here;
    // Nothing more comes: only abort, cancelling from this task's worker, ends this read.
    reading.set_value();
    co_await served.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_return 1;
  };
  auto handle = spawn_on(mine, body());
  reading.get_future().wait();
  std::this_thread::sleep_for(10ms);
  handle.abort();
  EXPECT_EQ(handle.wait().error().code(), ZarvyErrorCode::Aborted);
  EXPECT_TRUE(stayed.load()) << "a completion of another context's object resumed the task elsewhere";
}

TEST(ExecutorDeathTest, BlockOnFromAWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nested = []() -> Task<ZarvyResult<int>> { co_return block_on(value_after(1, 0ms)); };
  EXPECT_DEATH((void)block_on(nested()), "block_on called on an executor thread");
}

}  // namespace
}  // namespace vesk_runtime
