#include "vesk_runtime/state_waiter.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"

namespace vesk_runtime {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::eventually;

// A small owner: a state number under a lock, with the waiters of its next change.
struct Owner {
  std::mutex mu;
  int state = 0;
  StateWaiter waiters;

  StateWaiter::Waiter waiter() {
    std::lock_guard lock(mu);
    return waiters.new_waiter();
  }
  void set(int s) {
    StateWaiter taken;
    {
      std::lock_guard lock(mu);
      state = s;
      std::swap(taken, waiters);
    }
    taken.wake();
  }
  int read() {
    std::lock_guard lock(mu);
    return state;
  }
};

TEST(StateWaiter, WokenBeforeWaitCompletesAtOnceAndEmptyWakeDoesNothing) {
  StateWaiter empty;
  empty.wake();
  EXPECT_TRUE(empty.empty());

  Owner o;
  StateWaiter::Waiter w = o.waiter();
  o.set(7);
  EXPECT_TRUE(w.woken());
  int got = block_on([&]() -> Task<int> { co_return co_await StateWaiter::wait(std::move(w), [&] { return o.read(); }); }())
                .value();
  EXPECT_EQ(got, 7);
}

TEST(StateWaiter, OneWakeCompletesEveryWaiterFromAnotherThread) {
  Owner o;
  auto waiting = [&o](StateWaiter::Waiter w) -> Task<ZarvyResult<int>> {
    co_return co_await StateWaiter::wait(std::move(w), [&o] { return o.read(); });
  };
  auto a = spawn(waiting(o.waiter()));
  auto b = spawn(waiting(o.waiter()));
  {
    std::lock_guard lock(o.mu);
    EXPECT_EQ(o.waiters.size(), 2u);
  }
  o.set(3);  // woken from the test's thread, resumed on the workers
  EXPECT_EQ(a.wait().value(), 3);
  EXPECT_EQ(b.wait().value(), 3);
}

TEST(StateWaiter, AbortWaitEndsWithTheAbortErrorOrTheStateWhenWoken) {
  Owner o;
  // The abort ends first: its error comes back, and a later wake finds nobody parked.
  auto aborted = [&]() -> Task<ZarvyResult<int>> {
    auto abort = []() -> Task<ZarvyError> {
      co_await sleep(1ms);
      co_return ZarvyError(ZarvyErrorCode::Interrupted, "user canceled");
    };
    co_return co_await StateWaiter::abort_wait(abort(), o.waiter(), [&] { return o.read(); });
  };
  ZarvyResult<int> r = block_on(aborted());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Interrupted);
  o.set(1);

  // The waiter is woken while the abort would take an hour: the state wins.
  std::atomic<bool> parked{false};
  auto woken = [&]() -> Task<ZarvyResult<int>> {
    auto abort = []() -> Task<ZarvyError> {
      co_await sleep(1h);
      co_return ZarvyError(ZarvyErrorCode::Timeout, "never");
    };
    StateWaiter::Waiter w = o.waiter();
    parked = true;
    co_return co_await StateWaiter::abort_wait(abort(), std::move(w), [&] { return o.read(); });
  };
  auto h = spawn(woken());
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  o.set(5);
  EXPECT_EQ(h.wait().value(), 5);

  // Woken before the call, with an abort already finished: the token wins.
  StateWaiter::Waiter w = o.waiter();
  o.set(9);
  auto both = [&]() -> Task<ZarvyResult<int>> {
    auto abort = []() -> Task<ZarvyError> { co_return ZarvyError(ZarvyErrorCode::Timeout, "done"); };
    co_return co_await StateWaiter::abort_wait(abort(), std::move(w), [&] { return o.read(); });
  };
  EXPECT_EQ(block_on(both()).value(), 9);
}

TEST(StateWaiter, TimedOutWaitLeavesTheOwnerWorking) {
  Owner o;
  auto waiting = [&]() -> Task<ZarvyResult<int>> {
    co_return co_await timeout(1ms, [&]() -> Task<ZarvyResult<int>> {
      co_return co_await StateWaiter::wait(o.waiter(), [&] { return o.read(); });
    }());
  };
  ZarvyResult<int> r = block_on(waiting());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  o.set(2);  // wakes a token whose task is gone
  EXPECT_EQ(o.read(), 2);
}

}  // namespace
}  // namespace vesk_runtime
