// The stream pool between two stacks of ours over a real UDP tunnel: a request and its answer,
// then a second request on the same stream; the idle queue's capacity; the idle time-out driven
// by the pool's timer step; an unknown device.
#include "vesk_wuq/utils/stream_pool.h"

#include <gtest/gtest.h>

#include <future>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stream_stack.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using testing::read_exact;
using testing::StreamLoopback;
using testing::write_all;
using vesk_base::IpAddr;
using vesk_base::testing::eventually;

struct PoolPair : ::testing::Test {
  void SetUp() override {
    a = StreamLoopback::open(1, IpAddr::v4({127, 0, 0, 1}));
    b = StreamLoopback::open(2, IpAddr::v4({127, 0, 0, 2}));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->activate(*b));
    ASSERT_TRUE(a->tunnels->device_cache().add_static(b->local_id(), b->tunnels->answer_device()));
    auto pa = StreamPool::create(a, 80, config);
    auto pb = StreamPool::create(b, 80, config);
    ASSERT_TRUE(pa && pb);
    pool_a = *pa;
    pool_b = *pb;
  }

  ZarvyResult<PooledStream> take() {
    std::promise<ZarvyResult<PooledStream>> p;
    pool_a->connect(b->local_id(), [&p](ZarvyResult<PooledStream> s) { p.set_value(std::move(s)); });
    auto f = p.get_future();
    if (f.wait_for(30s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "connect hung");
    return f.get();
  }
  PooledStream accepted() {
    std::promise<PooledStream> p;
    pool_b->listener()->next([&p](PooledStream s) { p.set_value(std::move(s)); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  StreamPoolConfig config{10, 10, 1h, 60s};
  std::shared_ptr<StreamLoopback> a, b;
  std::shared_ptr<StreamPool> pool_a, pool_b;
};

TEST_F(PoolPair, SecondRequestReusesTheStream) {
  std::shared_ptr<StreamContainer> first;
  for (char round : {'1', '2'}) {
    auto s = take();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    if (!first) first = s->guard().stream();
    EXPECT_EQ(s->guard().stream(), first) << "round " << round;
    ASSERT_TRUE(write_all(*s, Bytes{'q', uint8_t(round)}).has_value());
    auto theirs = accepted();
    EXPECT_EQ(theirs.guard().stream()->sequence(), first->sequence()) << "the same stream on B";
    EXPECT_EQ(*read_exact(theirs, 2), (Bytes{'q', uint8_t(round)}));
    ASSERT_TRUE(write_all(theirs, Bytes{'a', uint8_t(round)}).has_value());
    EXPECT_EQ(*read_exact(*s, 2), (Bytes{'a', uint8_t(round)}));
  }  // both sides give their stream back here
  EXPECT_EQ(pool_a->connector_of(b->local_id())->idle(), 1u);
}

TEST_F(PoolPair, EleventhIdleStreamIsClosedAndIdleStreamsTimeOut) {
  std::vector<PooledStream> taken;
  for (int i = 0; i < 11; ++i) {
    auto s = take();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    taken.push_back(std::move(*s));
  }
  auto eleventh = taken.back().guard().stream();
  taken.clear();
  auto connector = pool_a->connector_of(b->local_id());
  EXPECT_EQ(connector->idle(), 10u);
  EXPECT_TRUE(eventually([&] { return !eleventh->state().is_establish(); })) << "closed for full";

  const uint64_t now = vesk_base::zarvy_time_now();
  pool_a->on_time_escape(now + 59'000'000);
  EXPECT_EQ(connector->idle(), 10u) << "idle for less than the time-out";
  pool_a->on_time_escape(now + 61'000'000);
  EXPECT_EQ(connector->idle(), 0u);
}

// The pool's own timer: asleep while no stream waits, woken by a given-back one, which it then
// closes for the idle time-out.
struct ShortPoolPair : PoolPair {
  ShortPoolPair() { config = {10, 10, 20ms, 200ms}; }
};

TEST_F(ShortPoolPair, TimerSleepsWithoutIdleStreamsAndTimesOutAGivenBackOne) {
  EXPECT_TRUE(eventually([&] { return !pool_a->timer_armed(); })) << "no idle stream to look at";
  {
    auto s = take();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }  // given back
  auto connector = pool_a->connector_of(b->local_id());
  EXPECT_EQ(connector->idle(), 1u);
  // Only a woken timer closes it: the pool's step was asleep.
  EXPECT_TRUE(eventually([&] { return connector->idle() == 0; })) << "closed after 200 ms idle";
  EXPECT_TRUE(eventually([&] { return !pool_a->timer_armed(); }));
}

TEST_F(PoolPair, ShutDownStreamIsNotGivenBackAndUnknownDeviceIsNotFound) {
  {
    auto s = take();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->shutdown(ShutdownHow::Both).has_value());
  }
  EXPECT_EQ(pool_a->connector_of(b->local_id())->idle(), 0u);

  auto stranger = testing::secp_device(9);
  std::promise<ZarvyResult<PooledStream>> p;
  pool_a->connect(stranger.id, [&p](ZarvyResult<PooledStream> s) { p.set_value(std::move(s)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "device desc not cached");
}

}  // namespace
}  // namespace vesk_wuq
