// Streams between two stacks of ours on 127.0.0.1 and 127.0.0.2 over a real UDP tunnel, with the
// package stream as carrier and the package way's handshake: the first question and answer, the
// answer read in small pieces before the carrier's bytes, bytes both ways, and the reset answer
// to a package for no stream.
#include <gtest/gtest.h>

#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stream_stack.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using testing::read_exact;
using testing::read_some;
using testing::StreamLoopback;
using testing::write_all;

struct Pair : ::testing::Test {
  void SetUp() override {
    a = StreamLoopback::open(1, IpAddr::v4({127, 0, 0, 1}));
    b = StreamLoopback::open(2, IpAddr::v4({127, 0, 0, 2}));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->activate(*b));
  }

  ZarvyResult<StreamGuard> connect(uint16_t port, Bytes question) {
    std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>> p;
    auto f = p.get_future();
    a->manager->connect(port, std::move(question), b->tunnels->params(),
                        [&p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p.set_value(std::move(r)); });
    if (f.wait_for(30s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "connect hung");
    VESK_TRY(auto s, f.get());
    return StreamGuard::from(std::move(s));
  }

  std::optional<PreAcceptedStream> accept(const StreamListenerGuard& l) {
    std::promise<std::optional<PreAcceptedStream>> p;
    auto f = p.get_future();
    l.listener()->next([&p](std::optional<PreAcceptedStream> s) { p.set_value(std::move(s)); });
    if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  std::shared_ptr<StreamLoopback> a, b;
};

TEST_F(Pair, FirstAnswerIsReadInPiecesBeforeTheCarriersBytes) {
  auto listener = b->manager->listen(80);
  ASSERT_TRUE(listener.has_value());
  const Bytes answer{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // B confirms whatever arrives with the 10-byte answer, then sends its own bytes.
  std::promise<StreamGuard> accepted;
  listener->listener()->next([&](std::optional<PreAcceptedStream> s) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->question, (Bytes{'h', 'i'}));
    auto guard = s->stream;
    guard.stream()->confirm(answer, [&, guard](ZarvyResult<void> r) {
      EXPECT_TRUE(r.has_value());
      accepted.set_value(guard);
    });
  });
  auto guard = connect(80, Bytes{'h', 'i'});
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  EXPECT_TRUE(guard->stream()->state().is_establish());
  auto theirs = accepted.get_future().get();
  const Bytes carried{'c', 'a', 'r', 'r', 'i', 'e', 'd'};
  ASSERT_TRUE(write_all(theirs, carried).has_value());

  uint8_t buf[4];
  std::vector<size_t> sizes;
  Bytes first;
  for (int i = 0; i < 3; ++i) {
    auto n = read_some(*guard, MutByteSpan(buf, 4));
    ASSERT_TRUE(n.has_value());
    sizes.push_back(*n);
    first.insert(first.end(), buf, buf + *n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(first, answer);
  auto rest = read_exact(*guard, carried.size());
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  EXPECT_EQ(*rest, carried);

  // And the other way, a few blocks' worth.
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_all(*guard, big).has_value());
  auto got = read_exact(theirs, big.size());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(b->builders_asked() + a->builders_asked(), 0u) << "an Active tunnel needs no builder";
}

TEST_F(Pair, LargestQuestionCrossesAndTheAcceptingSideHasNoFirstAnswer) {
  auto listener = b->manager->listen(80);
  Bytes question(25600);
  for (size_t i = 0; i < question.size(); ++i) question[i] = static_cast<uint8_t>(i);
  std::promise<PreAcceptedStream> got;
  listener->listener()->next([&](std::optional<PreAcceptedStream> s) {
    auto guard = s->stream;
    guard.stream()->confirm({}, [](ZarvyResult<void>) {});
    got.set_value(std::move(*s));
  });
  auto guard = connect(80, question);
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  auto theirs = got.get_future().get();
  EXPECT_EQ(theirs.question, question);
  uint8_t buf[4];
  EXPECT_EQ(theirs.stream.stream()->read_first_answer(MutByteSpan(buf, 4)), 0u);
  EXPECT_EQ(guard->stream()->read_first_answer(MutByteSpan(buf, 4)), 0u) << "an empty answer stores nothing";
}

TEST_F(Pair, PackageForNoStreamIsAnsweredWithAReset) {
  protocol::SessionData data;
  data.session_id = IncreaseId(777);
  data.payload = {1};
  auto tunnel = a->container_of(b->local_id());
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE((*tunnel)->send_package(protocol::DynamicPackage(data), false).has_value());
  ASSERT_TRUE(eventually([&] { return !a->received().empty(); }));
  const auto reset = a->received().front();
  EXPECT_EQ(reset.flags & 0x3C0F, 0x1000) << "Reset alone among the stream flags";
  EXPECT_EQ(reset.session_id, IncreaseId(0));
  EXPECT_EQ(reset.to_session_id, IncreaseId(777));
  EXPECT_FALSE(reset.syn_info.has_value());
  EXPECT_TRUE(reset.payload.empty());
  EXPECT_EQ(reset.stream_pos, 0u);
  // The reset itself finds no stream at A and is not answered: a second probe's reset comes
  // back, and B has seen only the two probes.
  data.session_id = IncreaseId(778);
  ASSERT_TRUE((*tunnel)->send_package(protocol::DynamicPackage(data), false).has_value());
  ASSERT_TRUE(eventually([&] { return a->received().size() == 2; }));
  EXPECT_EQ(a->received()[1].to_session_id, IncreaseId(778));
  EXPECT_EQ(b->received().size(), 2u);
}

}  // namespace
}  // namespace vesk_wuq
