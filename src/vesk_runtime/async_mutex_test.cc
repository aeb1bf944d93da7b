#include "vesk_runtime/async_mutex.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace vesk_runtime {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, ExcludesUnderContention) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  AsyncMutex mutex;
  int counter = 0;  // guarded by mutex only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&]() -> Task<ZarvyResult<void>> {
    for (int i = 0; i < kRounds; ++i) {
      AsyncMutexGuard guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      int seen = counter;
      // Give up the thread inside the critical section, so other tasks run meanwhile.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
    co_return ZarvyResult<void>{};
  };
  std::vector<JoinHandle<ZarvyResult<void>>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(spawn(worker()));
  for (auto& t : tasks) ASSERT_TRUE(t.wait().has_value());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  AsyncMutex mutex;
  std::optional<AsyncMutexGuard> g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  AsyncMutexGuard moved = std::move(*g);
  g.reset();  // the moved-from guard owns nothing
  EXPECT_TRUE(mutex.is_locked());
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaitDoesNotKeepTheLock) {
  AsyncMutex mutex;
  auto body = [&]() -> Task<ZarvyResult<bool>> {
    std::optional<AsyncMutexGuard> held = mutex.try_lock();
    auto waiting = [&]() -> Task<ZarvyResult<int>> {
      AsyncMutexGuard g = co_await mutex.lock();
      co_return 1;
    };
    ZarvyResult<int> r = co_await timeout(5ms, waiting());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
    held.reset();
    // Were the abandoned waiter still queued, the lock would have passed to it.
    co_return !mutex.is_locked();
  };
  EXPECT_TRUE(block_on(body()).value());
}

TEST(AsyncMutex, HeldAcrossAwaitOnAnotherThread) {
  AsyncMutex mutex;
  auto body = [&]() -> Task<ZarvyResult<bool>> {
    AsyncMutexGuard g = co_await mutex.lock();
    // The blocking job runs on another thread; the lock stays ours meanwhile.
    bool locked_meanwhile = co_await spawn_blocking([&] { return mutex.is_locked() && !mutex.try_lock(); });
    co_return locked_meanwhile;
  };
  EXPECT_TRUE(block_on(body()).value());
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace vesk_runtime
