/*
 * Checks channels from two sides: direct calls on the test thread, and coroutines spawned on the
 * executor or driven by block_on. A typical test fills or closes a channel first, so the state is
 * known before tasks run, then collects values in a coroutine and compares them outside it.
 * Spawned coroutines take the channel as a parameter and so keep their own handle, while bodies
 * passed to block_on capture locals by reference, which stay alive until it returns. Assertions
 * hold whichever way the threads interleave.
 */
#include "vesk_runtime/channel.h"

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace vesk_runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendWaitsWhileFullAndOrderIsKept) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.try_send(1).has_value());
  ASSERT_TRUE(ch.try_send(2).has_value());
  int rejected = 3;
  EXPECT_EQ(ch.try_send(std::move(rejected)).error().code(), ZarvyErrorCode::Pending);

  // A third sender waits for room.
  auto sender = [](Channel<int> c, int v) -> Task<ZarvyResult<void>> { co_return co_await c.send(v); };
  auto s3 = spawn(sender(ch, 3));
  auto body = [&]() -> Task<ZarvyResult<std::vector<int>>> {
    // Whether s3 parked on the full channel or sends once 1 is taken, 3 comes after 1 and 2.
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
      // If 3 is parked, taking 1 moves head to 1 and count to 1, and the same locked step puts 3
      // in slot (1 + 1) % 2 = 0, behind 2.
      VESK_CO_TRY(int v, co_await ch.receive());
      got.push_back(v);
    }
    co_return got;
  };
  ZarvyResult<std::vector<int>> got = block_on(body());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(s3.wait().has_value());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, ManyProducersUnderBackPressure) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<std::pair<int, int>> ch(8);
  auto producer = [](Channel<std::pair<int, int>> c, int id) -> Task<ZarvyResult<void>> {
    // 8000 values pass through 8 slots, so producers keep meeting a full ring; a failed send ends
    // the producer and shows up in its join result.
    for (int i = 0; i < kPerProducer; ++i) VESK_CO_TRY(co_await c.send({id, i}));
    co_return ZarvyResult<void>{};
  };
  std::vector<JoinHandle<ZarvyResult<void>>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(producer(ch, p)));

  auto consumer = [&]() -> Task<ZarvyResult<bool>> {
    std::map<int, int> next;  // per producer, the value expected next
    bool in_order = true;
    for (int n = 0; n < kProducers * kPerProducer; ++n) {
      VESK_CO_TRY(auto v, co_await ch.receive());
      // Producers may interleave freely, so order is checked per id; operator[] starts a new id at
      // 0.
      if (v.second != next[v.first]++) in_order = false;
      if (ch.size() > ch.capacity()) in_order = false;
    }
    co_return in_order;
  };
  ZarvyResult<bool> r = block_on(consumer());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  for (auto& p : producers) EXPECT_TRUE(p.wait().has_value());
  // Still open, so a drained channel reports Pending rather than MpscRecvError.
  EXPECT_EQ(ch.try_receive().error().code(), ZarvyErrorCode::Pending);
}

TEST(Channel, CloseDrainsQueuedValuesThenFails) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.try_send(1).has_value());
  ASSERT_TRUE(ch.try_send(2).has_value());
  ch.close();
  EXPECT_TRUE(ch.is_closed());
  int late = 3;
  EXPECT_EQ(ch.try_send(std::move(late)).error().code(), ZarvyErrorCode::MpscSendError);
  auto body = [&]() -> Task<ZarvyResult<std::vector<int>>> {
    std::vector<int> got;
    // Closed is tested before room, so 4 is refused with two of four slots free. EXPECT is used
    // since ASSERT expands to a plain return, which a coroutine cannot contain.
    EXPECT_EQ((co_await ch.send(4)).error().code(), ZarvyErrorCode::MpscSendError);
    for (;;) {
      ZarvyResult<int> v = co_await ch.receive();
      if (!v) {
        EXPECT_EQ(v.error().code(), ZarvyErrorCode::MpscRecvError);
        break;
      }
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(block_on(body()).value(), (std::vector<int>{1, 2}));
}

TEST(Channel, CloseWakesParkedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(0).has_value());
  Channel<int> empty(1);
  auto send = [](Channel<int> c) -> Task<ZarvyResult<void>> { co_return co_await c.send(1); };
  auto receive = [](Channel<int> c) -> Task<ZarvyResult<int>> { co_return co_await c.receive(); };
  auto sender = spawn(send(full));
  auto receiver = spawn(receive(empty));
  // Closing does not depend on whether they parked yet: either way they fail.
  full.close();
  empty.close();
  EXPECT_EQ(sender.wait().error().code(), ZarvyErrorCode::MpscSendError);
  EXPECT_EQ(receiver.wait().error().code(), ZarvyErrorCode::MpscRecvError);
  // close() emptied the sender list, so taking 0 refills nothing and the sender's 1 never appears.
  EXPECT_EQ(full.try_receive().value(), 0);
}

TEST(Channel, CancelledWaitLeavesTheChannelWorking) {
  Channel<int> ch(1);
  auto body = [&]() -> Task<ZarvyResult<int>> {
    // A receive that times out must leave no trace: the next value goes to the queue, not to
    // the abandoned wait.
    ZarvyResult<int> r = co_await timeout(5ms, ch.receive());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
    VESK_CO_TRY(co_await ch.send(9));
    // A receive node still linked would have been handed 9 directly, leaving the size at 0.
    EXPECT_EQ(ch.size(), 1u);
    // And a send that times out on a full channel does not queue its value.
    ZarvyResult<void> s = co_await timeout(5ms, ch.send(10));
    EXPECT_EQ(s.error().code(), ZarvyErrorCode::Timeout);
    VESK_CO_TRY(int first, co_await ch.receive());
    // Had the timed-out sender stayed linked, taking 9 would have pulled 10 into the queue.
    EXPECT_EQ(ch.try_receive().error().code(), ZarvyErrorCode::Pending);
    co_return first;
  };
  EXPECT_EQ(block_on(body()).value(), 9);
}

TEST(OneSlot, HoldsOneValue) {
  OneSlot<std::string> slot;
  EXPECT_EQ(slot.capacity(), 1u);
  ASSERT_TRUE(slot.try_send("go").has_value());
  std::string second = "again";
  // std::move is just a cast; try_put moves from the string only when it succeeds.
  EXPECT_EQ(slot.try_send(std::move(second)).error().code(), ZarvyErrorCode::Pending);
  EXPECT_EQ(second, "again");  // a refused value is left to the caller
  auto body = [&]() -> Task<ZarvyResult<std::string>> { co_return co_await slot.receive(); };
  EXPECT_EQ(block_on(body()).value(), "go");
}

}  // namespace
}  // namespace vesk_runtime
