// The package way's connect action and the accepting side's builder on a manual clock, over a
// stream stack whose tunnel containers never reach their remote: what the handshakes send is
// counted where it leaves for the tunnel container, and what they would establish is seen when
// that container dies under the pending establish.
#include <gtest/gtest.h>

#include <utility>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/stream/builder/accept_stream.h"
#include "vesk_wuq/stream/builder/package_stream.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::ManualClock;

// Holds a connecting stream in the builder way without doing anything, so a test can drive the
// package action by hand.
class HoldingBuilder final : public ConnectStreamBuilder {
 public:
  // The fixed answers here, Continue and later Handled, come without touching the cell, so
  // whatever packages arrive, this builder makes no progress of its own and the package or TCP
  // action under test is what moves the stream.
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override { return TempSeq(1); }
  TunnelBuilderState state() const override { return cell.get(); }
  void wait_establish(EstablishCallback done) override { cell.wait_establish(std::move(done)); }
  void build() override {}
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection&, AcceptInterfacePtr) override {
    return OnPackageResult::Handled;
  }
  // Nothing in the class writes to this cell. state() therefore keeps reporting the value the cell
  // starts with, and build() begins no attempt that could change it.
  BuilderStateCell cell;
};

// One object plays the stack and both factories, so stream_builders() and stream_carriers() hand
// back the stack itself. Tunnels come from a loopback stack, time from the manual clock, and the
// carriers always refuse, which lets a test watch a handshake up to the establish without a
// working stream behind it.
class ClockStack final : public StreamStack,
                         public StreamBuilderFactory,
                         public StreamCarrierFactory,
                         public std::enable_shared_from_this<ClockStack> {
 public:
  // The manager takes the stack as a shared pointer, so the object has to be owned by one before
  // the manager is built. The tunnels are opened first because local_id(), local_device() and the
  // container calls read them through the stack.
  static std::shared_ptr<ClockStack> make() {
    auto s = std::shared_ptr<ClockStack>(new ClockStack());
    s->tunnels = testing::LoopbackStack::open(1, vesk_base::IpAddr::v4({127, 0, 0, 1}));
    s->manager = std::make_shared<StreamManager>(s);
    return s;
  }
  const DeviceId& local_id() const override { return tunnels->local_id(); }
  const StreamConfig& stream_config() const override { return config_; }
  vesk_base::AlarmFactory& alarms() const override { return clock; }
  IncreaseId generate_id() override { return ids_.generate(); }
  // A copy of the guard stays in guards_ for as long as the stack lives, so a container is still
  // held here when the caller has dropped or replaced its own guard.
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote) override {
    auto g = tunnels->manager->create_container(remote);
    guards_.push_back(g);
    return g;
  }
  // The tunnel manager answers with an optional guard; an unknown remote becomes a null guard
  // here, so callers have to test the result before they use it.
  TunnelGuard container_of(const DeviceId& remote) const override {
    auto g = tunnels->manager->container_of(remote);
    return g ? *g : nullptr;
  }
  Device local_device() const override { return tunnels->answer_device(); }
  // Answers inside the call, and with no device. A remote's device must therefore come from the
  // connect parameters or from the packages themselves, as the fixtures provide it.
  void device_of(const DeviceId&, std::function<void(std::optional<Device>)> done) const override { done({}); }
  std::vector<TcpListenerEndpoints> tcp_listeners() const override { return {}; }
  StreamManager& stream_manager() override { return *manager; }
  // Only the answer is kept; the container and the connection are let go when the call returns.
  // The tests read the result and sequence of the refusal from the list instead of from a socket.
  void refuse_tcp_ack(const std::shared_ptr<StreamContainer>&, AcceptInterfacePtr,
                      protocol::TcpAckAckConnection answer) override {
    refused.push_back(answer);
  }
  StreamBuilderFactory& stream_builders() override { return *this; }
  StreamCarrierFactory& stream_carriers() override { return *this; }

  // Connecting through the manager needs a builder, and a real one would start handshakes beside
  // the action under test. The holding builder satisfies the manager and leaves the test as the
  // only driver.
  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams&,
                                                               const std::shared_ptr<StreamContainer>&,
                                                               const std::shared_ptr<TunnelContainer>&) override {
    return std::make_shared<HoldingBuilder>();
  }
  // tcp_io and calls are read at this moment, when a stream is accepted, so a test has to set them
  // before the SYN is delivered. last_accept names the builder of the latest accepted stream only;
  // a further accept replaces it.
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel) override {
    last_accept = StreamAcceptBuilder::create(stream, tunnel, tcp_io, calls);
    return last_accept;
  }
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>& s) override {
    return PackageStreamAction::create(s);
  }
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                       const DynamicTunnel&) override {
    return nullptr;
  }
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                     const vesk_base::Endpoint&,
                                                                     const vesk_base::Endpoint&) override {
    return nullptr;
  }
  // An establish that gets as far as asking for a package carrier ends in this error, so no stream
  // in these tests carries data.
  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>&,
                                                              const std::shared_ptr<TunnelContainer>&, IncreaseId,
                                                              IncreaseId) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                          StreamProviderSelector::Tcp) override {
    // Counted before the refusal, so the number tells that an establish asked for a TCP carrier
    // although the stream never receives one.
    ++tcp_carriers;
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }

  // Mutable because alarms() is const in the interface and yet returns a reference through which
  // alarms are set.
  mutable ManualClock clock;
  std::shared_ptr<testing::LoopbackStack> tunnels;
  std::shared_ptr<StreamManager> manager;
  std::shared_ptr<StreamAcceptBuilder> last_accept;
  size_t tcp_carriers = 0;  // TCP carriers asked for: a handshake that reached establish
  std::shared_ptr<StreamTcpIo> tcp_io;  // for the accept builders
  std::weak_ptr<TunnelBuilderStack> calls;  // what they answer a super node's call through
  std::vector<protocol::TcpAckAckConnection> refused;

 private:
  ClockStack() = default;
  StreamConfig config_;
  // Seeded with 100, so the first id handed out is 101. connecting() depends on this when it looks
  // its stream up, and would find nothing if the seed changed or another id were generated before
  // it.
  IncreaseIdGenerator ids_{100};
  std::vector<TunnelGuard> guards_;
};

// Members are built in declaration order, and the later ones use the earlier: params needs remote,
// and tunnel needs both stack and remote. Moving stack or remote below them would read members
// that do not exist yet.
struct StreamHandshakeTest : ::testing::Test {
  std::shared_ptr<ClockStack> stack = ClockStack::make();
  testing::TestDevice remote = testing::secp_device(2);
  BuildTunnelParams params{remote.device.desc, std::nullopt, remote.device};
  // The container exists before a test connects or accepts, so a SYN can be delivered as coming
  // from this remote without a tunnel handshake having taken place.
  TunnelGuard tunnel = stack->create_container(remote.device.desc);
  bool connect_done = false;

  // Every stream of a case ends (and leaves the manager's reserve) before the case does, so
  // nothing it holds outlives it.
  void TearDown() override { stack->clock.advance(std::chrono::minutes(2)); }
  // Two minutes pass on the old stack first, which ends its streams while their clock and manager
  // still exist. The new stack starts its ids at 100 again, as connecting() needs, but has no
  // tcp_io or calls, so a test that uses them must set them again. io, connect_done and listener
  // are not renewed here either.
  void fresh() {
    stack->clock.advance(std::chrono::minutes(2));
    stack = ClockStack::make();
    tunnel = stack->create_container(remote.device.desc);
  }

  // A stream connecting in the builder way (held), with its package action made by hand.
  std::shared_ptr<StreamContainer> connecting(Bytes question = {'h', 'i'}) {
    // The callback ignores its result: connect_done says that the connect has ended, whether it
    // succeeded or failed. The stream itself is fetched from the manager, since the callback
    // cannot deliver it while the builder holds.
    stack->manager->connect(80, std::move(question), params,
                            [this](ZarvyResult<std::shared_ptr<StreamContainer>>) { connect_done = true; });
    return stack->manager->stream_of_id(IncreaseId(101));
  }
  // Builds the answer as the accepting side would send it. Both session fields carry our id,
  // because they name the receiver, while the sender's own id travels in the SYN info. The vport
  // there is 0, as only a SYN has to choose a port.
  static protocol::SessionData syn_ack(TempSeq seq, IncreaseId remote_id, IncreaseId ours) {
    protocol::SessionData p;
    p.syn_info = protocol::SessionSynInfo{seq, remote_id, 0};
    p.session_id = ours;
    p.to_session_id = ours;
    p.payload = {'o', 'k'};
    p.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
    return p;
  }
  // The sender's id stands in both session_id and the SYN info, and to_session_id stays unset,
  // since a caller cannot know the other side's id yet.
  static protocol::SessionData syn(TempSeq seq, IncreaseId from, uint16_t vport, Bytes question = {}) {
    protocol::SessionData p;
    p.syn_info = protocol::SessionSynInfo{seq, from, vport};
    p.session_id = from;
    p.payload = std::move(question);
    p.flags = protocol::SessionData::kSyn;
    return p;
  }
  // An accepted stream of remote session `from`, with the application's handle.
  std::optional<PreAcceptedStream> accepted(IncreaseId from, Bytes question = {'q'}) {
    // The order matters: the port is listened on before the SYN arrives, and the SYN arrives
    // before next() is asked. The callback writes to a local variable by reference, so it has to
    // run inside next(). Failures are reported with EXPECT because a function that returns a value
    // cannot use ASSERT. The listener guard goes to the fixture so that it outlives this call.
    listener = stack->manager->listen(80);
    EXPECT_TRUE(listener.has_value());
    EXPECT_TRUE(stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), from, 80, question)));
    std::optional<PreAcceptedStream> got;
    listener->listener()->next([&](std::optional<PreAcceptedStream> s) { got = std::move(s); });
    return got;
  }
  ZarvyResult<void> confirm(const std::shared_ptr<StreamContainer>& s, Bytes answer) {
    // Starts out as a failure, so a confirm whose callback is not run before it returns reads as
    // "no answer" and not as success.
    ZarvyResult<void> out = ZarvyError(ZarvyErrorCode::Failed, "no answer");
    s->confirm(std::move(answer), [&](ZarvyResult<void> r) { out = std::move(r); });
    return out;
  }
  // Holds an error until accepted() or accept_reverse() puts a real guard in its place, because no
  // listener exists before then.
  ZarvyResult<StreamListenerGuard> listener = ZarvyError(ZarvyErrorCode::Failed, "not listening");
};

// Each checkpoint gives a time since begin() and the total number of SYNs by then, so a row checks
// both that SYNs go out when due and that none goes out in between.
TEST_F(StreamHandshakeTest, SynGoesOutAtOnceAndEvery100msUntilTheSynAckOrTheConnectTimeout) {
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> syn_ack_at;
    std::vector<std::pair<std::chrono::milliseconds, size_t>> expect;  // (time since begin, SYNs sent)
  };
  // In the silent row SYNs leave at 0, 100, 200 and so on: 5 by 450 ms and 50 by 4900 ms. The one
  // due at 5000 ms would be the 51st, but the time-out falls on the same moment and the count
  // stays 50. With an answer at 250 ms the SYNs of 0, 100 and 200 ms remain the only three.
  const std::vector<Row> rows = {
      {"silent remote", std::nullopt, {{0ms, 1}, {99ms, 1}, {100ms, 2}, {450ms, 5}, {4900ms, 50}, {5000ms, 50}, {9000ms, 50}}},
      {"answered at 250 ms", 250ms, {{0ms, 1}, {200ms, 3}, {250ms, 3}, {300ms, 3}, {2000ms, 3}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    connect_done = false;
    auto stream = connecting();
    ASSERT_TRUE(stream);
    // The action is idle until begin(), so the waiter can be registered first and the SYN at 0 ms
    // is still counted.
    auto action = PackageStreamAction::create(stream);
    std::optional<ConnectStreamState> woke;
    action->wait_pre_establish([&](ConnectStreamState s) { woke = s; });
    action->begin();
    std::chrono::milliseconds at{0};
    bool answered = false;
    for (const auto& [when, sent] : row.expect) {
      // When a checkpoint reaches the answer time, the clock first goes exactly to that time, the
      // SYN-ACK is delivered, and only then does the clock cover the rest. For the 250 ms
      // checkpoint it moves 50 ms from 200, delivers, and then moves 0 ms. The flag keeps later
      // checkpoints from delivering it again.
      if (row.syn_ack_at && !answered && when >= *row.syn_ack_at) {
        stack->clock.advance(*row.syn_ack_at - at);
        at = *row.syn_ack_at;
        ASSERT_TRUE(action->on_session_data(syn_ack(stream->sequence(), IncreaseId(7), stream->local_id())));
        answered = true;
      }
      // The clock takes steps and the table holds absolute times, so the difference is advanced;
      // from 100 ms to 450 ms that is 350 ms, during which three more SYNs fall due.
      stack->clock.advance(when - at);
      at = when;
      EXPECT_EQ(action->syn_sent(), sent) << "at " << when.count() << " ms";
    }
    // The waiter is woken in both rows, but with different states: PreEstablish after an answer,
    // Closed when the stream's time-out takes the action down with it.
    if (row.syn_ack_at) {
      EXPECT_EQ(woke, ConnectStreamState::PreEstablish);
    } else {
      EXPECT_TRUE(connect_done) << "the stream's own 5 s ends the connect";
      EXPECT_EQ(woke, ConnectStreamState::Closed);
      EXPECT_EQ(action->state(), ConnectStreamState::Closed);
    }
  }
}

// The packet is taken straight from the stream and not from the tunnel, so this covers what a SYN
// contains, apart from when it is sent. The port 80 is the one connecting() passes to the manager.
TEST_F(StreamHandshakeTest, SynCarriesTheStreamsIdentityAndQuestion) {
  auto stream = connecting(Bytes{'h', 'i'});
  ASSERT_TRUE(stream);
  auto syn = stream->syn_session_data();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->flags, protocol::SessionData::kSyn);
  ASSERT_TRUE(syn->syn_info);
  EXPECT_EQ(syn->syn_info->sequence, stream->sequence());
  EXPECT_EQ(syn->syn_info->from_session_id, stream->local_id());
  EXPECT_EQ(syn->syn_info->to_vport, 80);
  EXPECT_EQ(syn->payload, (Bytes{'h', 'i'}));
}

TEST_F(StreamHandshakeTest, SynAckMovesTheActionOnceAndContinuesIntoThePackageSelectorOnce) {
  auto stream = connecting();
  ASSERT_TRUE(stream);
  auto action = PackageStreamAction::create(stream);
  action->begin();
  ASSERT_TRUE(action->on_session_data(syn_ack(stream->sequence(), IncreaseId(7), stream->local_id())));
  // Differs from the first SYN-ACK only in the sender's id. If the action took it up, the remote
  // id checked further down would read 8 in place of 7.
  auto second = syn_ack(stream->sequence(), IncreaseId(8), stream->local_id());
  auto r = action->on_session_data(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, OnPackageResult::Handled) << "a repeated SYN-ACK is handled and changes nothing";

  std::optional<ConnectStreamState> now;
  // Registered after the answer on purpose: a waiter that comes late must be called within the
  // call, or the connect would hang on a state already reached.
  action->wait_pre_establish([&](ConnectStreamState s) { now = s; });
  EXPECT_EQ(now, ConnectStreamState::PreEstablish) << "at once once answered";

  std::optional<ZarvyResult<StreamProviderSelector>> first, again;
  // Continuing takes the action from PreEstablish to Establish and yields the way to carry the
  // stream. The first SYN-ACK travels along in it, so its payload, the remote's answer, is not
  // lost.
  action->continue_connect([&](ZarvyResult<StreamProviderSelector> s) { first = std::move(s); });
  ASSERT_TRUE(first && first->has_value());
  auto* way = std::get_if<StreamProviderSelector::Package>(&(*first)->way);
  ASSERT_TRUE(way);
  EXPECT_EQ(way->remote_id, IncreaseId(7)) << "the remote's id is the one its SYN-ACK names as sender";
  ASSERT_TRUE(way->syn_ack);
  EXPECT_EQ(way->syn_ack->payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(action->state(), ConnectStreamState::Establish);

  // The action is in Establish now, and continuing is allowed from PreEstablish only. The refusal
  // reaches the callback as an error, so the caller still hears back.
  action->continue_connect([&](ZarvyResult<StreamProviderSelector> s) { again = std::move(s); });
  ASSERT_TRUE(again && !again->has_value());
  EXPECT_EQ(again->error().code(), ZarvyErrorCode::ErrorState);
  EXPECT_EQ(again->error().msg(), "continue connect on package stream not pre establish");

  // The chosen action follows its stream: a failed establish closes it.
  (void)stream->cancel_connecting_with(ZarvyError(ZarvyErrorCode::Failed, "test"));
  EXPECT_EQ(action->state(), ConnectStreamState::Closed);
}

TEST_F(StreamHandshakeTest, ConfirmedSynAckHoldsTheAnswerUnderTheRemotesId) {
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto stream = got->stream.stream();
  // The builder that the stack made when accepted() delivered the SYN.
  auto builder = stack->last_accept;
  ASSERT_TRUE(builder);
  ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
  std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> c;
  // The confirm has already happened, so the callback is expected to run at once and fill c.
  builder->wait_confirm([&](std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> x) { c = std::move(x); });
  ASSERT_TRUE(c);
  const protocol::SessionData& p = c->syn_ack;
  struct Field {
    const char* name;
    uint64_t got, want;
  };
  // Both session ids are 9, the id the remote used in its SYN. Flags are compared with the bare
  // bits, so renumbering kSyn or kAck fails here. Where an optional part is absent, to_session_id
  // reads as 0 against 9 and the vport as 1 against 0, so a missing field cannot pass as a right
  // one.
  const Field fields[] = {
      {"flags", p.flags, uint64_t{0x04 | 0x08}},
      {"stream_pos", p.stream_pos, 0},
      {"ack_stream_pos", p.ack_stream_pos, 0},
      {"session_id", p.session_id.value, 9},
      {"to_session_id", p.to_session_id ? p.to_session_id->value : 0, 9},
      {"syn sequence", p.syn_info ? p.syn_info->sequence.value : 0, stream->sequence().value},
      {"syn from_session_id", p.syn_info ? p.syn_info->from_session_id.value : 0, stream->local_id().value},
      {"syn to_vport", p.syn_info ? uint64_t{p.syn_info->to_vport} : 1u, 0},
  };
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  EXPECT_FALSE(p.sack.has_value());
  EXPECT_EQ(p.payload, (Bytes{'o', 'k'}));
  EXPECT_EQ(c->tcp_ack.to_session_id, IncreaseId(9));
  EXPECT_EQ(c->tcp_ack.result, 0);
  EXPECT_EQ(c->tcp_ack.payload, (Bytes{'o', 'k'}));

  // The answer is fixed once.
  auto twice = confirm(stream, Bytes{'n', 'o'});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().msg(), "stream has confirmed");
  std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> still;
  builder->wait_confirm([&](std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> x) { still = std::move(x); });
  // Compares the pointers, not the contents: the second waiter has to get the very same object,
  // which shows that the refused confirm did not build a new answer.
  EXPECT_EQ(still, c);
}

// Times below count from the accept. The confirm comes at 1 s, so the repeats fall due at 1.2 s,
// 1.4 s, 1.6 s and so on until the stream's own limit.
TEST_F(StreamHandshakeTest, SynAckLeavesAtTheConfirmThenEvery200msAndForEachRepeatedSyn) {
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto stream = got->stream.stream();
  auto builder = stack->last_accept;
  // Before the confirm a repeated SYN is answered by nothing, however long the application takes.
  stack->clock.advance(1s);
  // Same sequence and same session id as the first SYN, which makes it a repetition for the stream
  // already accepted and not a request for another one.
  ASSERT_TRUE(stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80, {'q'})));
  EXPECT_EQ(builder->syn_ack_sent(), 0u);

  ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
  EXPECT_EQ(builder->syn_ack_sent(), 1u) << "the first SYN-ACK leaves with the confirm";
  stack->clock.advance(199ms);
  EXPECT_EQ(builder->syn_ack_sent(), 1u);
  stack->clock.advance(1ms);
  EXPECT_EQ(builder->syn_ack_sent(), 2u);
  // This one is sent in reply to the SYN and comes on top of the timed ones: two by the timer so
  // far, three in all.
  ASSERT_TRUE(stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80, {'q'})));
  EXPECT_EQ(builder->syn_ack_sent(), 3u) << "a SYN after the confirm is answered at once";
  // The clock goes from 1.2 s to 1.6 s, and the repeats of 1.4 s and 1.6 s bring the total from 3
  // to 5.
  stack->clock.advance(400ms);
  EXPECT_EQ(builder->syn_ack_sent(), 5u);

  // The stream's connect time-out (5 s from the accept) ends it all.
  stack->clock.advance(3400ms);
  // 1 s, 200 ms, 400 ms and 3400 ms add up to exactly 5 s. The count is read here and not fixed,
  // so the test does not depend on whether a repeat due at that very moment still leaves. The 2 s
  // that follow have room for ten more, and none may come.
  const size_t at_timeout = builder->syn_ack_sent();
  EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
  stack->clock.advance(2s);
  EXPECT_EQ(builder->syn_ack_sent(), at_timeout);
}

TEST_F(StreamHandshakeTest, ApplicationThatNeverConfirmsFailsTheStreamAfterFiveSeconds) {
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto stream = got->stream.stream();
  auto builder = stack->last_accept;
  std::optional<ZarvyResult<void>> established;
  // Registered before time moves, so the callback can be seen not to run at 4999 ms and to run at
  // 5000 ms.
  builder->wait_establish([&](ZarvyResult<void> r) { established = std::move(r); });
  stack->clock.advance(4999ms);
  EXPECT_FALSE(established);
  EXPECT_EQ(builder->state(), TunnelBuilderState::Connecting);
  stack->clock.advance(1ms);
  ASSERT_TRUE(established);
  ASSERT_FALSE(established->has_value());
  EXPECT_EQ(established->error().msg(), "builder failed");
  EXPECT_EQ(stream->state(), StreamState::closed());
  EXPECT_EQ(builder->syn_ack_sent(), 0u);
  // The stream is closed by now, so an application that answers too late gets an error and no
  // SYN-ACK goes out on its behalf.
  auto late = confirm(stream, Bytes{'o', 'k'});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ZarvyErrorCode::ErrorState);
}

// An establish cannot finish here because the container never reaches its remote; it stays
// pending. Resetting the container makes a pending establish fail with an error line, so counting
// that line tells whether one had been started.
TEST_F(StreamHandshakeTest, OnlyConfirmedDataForThisStreamEstablishesIt) {
  testing::LogCapture logs(vesk_base::log::Level::Error);
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto stream = got->stream.stream();
  // Plain data without the SYN or ACK flag. The session id names the stream it is meant for, so
  // passing another id makes it data for a different stream.
  auto data = [&](IncreaseId to) {
    protocol::SessionData p;
    p.session_id = to;
    p.payload = {1};
    return p;
  };
  // Data before the confirm, and confirmed data naming another stream, establish nothing.
  ASSERT_TRUE(stream->on_session_data(data(stream->local_id())));
  ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
  // The confirm has been given, so the wrong session id, ours plus one, is the only thing left
  // that keeps this packet from establishing the stream.
  ASSERT_TRUE(stream->on_session_data(data(IncreaseId(stream->local_id().value + 1))));
  tunnel->container()->reset();  // a pending establish now fails, and says so
  EXPECT_EQ(logs.count("try establish failed"), 0u);

  // A fresh stream whose confirmed remote sends data for it: one establish is tried.
  fresh();
  auto again = accepted(IncreaseId(9));
  ASSERT_TRUE(again);
  auto s2 = again->stream.stream();
  ASSERT_TRUE(confirm(s2, Bytes{'o', 'k'}));
  ASSERT_TRUE(s2->on_session_data(data(s2->local_id())));
  tunnel->container()->reset();
  // The capture is not cleared between the halves. The first half left the count at 0, so this 1
  // comes from the second stream alone.
  EXPECT_EQ(logs.count("try establish failed"), 1u);
}

// A connection that is only its endpoints.
template <class Kind>
class EndpointConnection final : public Kind {
 public:
  // Serves for both the outgoing and the accepted kind of connection, since the tests need only
  // its endpoints and device id. There is no socket behind it, and the key is a default one.
  EndpointConnection(Endpoint l, Endpoint r, DeviceId id) : local_(l), remote_(r), id_(std::move(id)) {}
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  const DeviceId& remote_device_id() const override { return id_; }
  const MixAesKey& key() const override { return key_; }
  std::string to_string() const override { return "EndpointConnection{}"; }

 private:
  Endpoint local_, remote_;
  DeviceId id_;
  MixAesKey key_;
};

// Socket work the test completes by hand.
class HeldTcpIo final : public StreamTcpIo {
 public:
  // Keeps only the latest callback. When several endpoints are opened in a row, opened lists them
  // all, but open_done() completes just the last one and the callbacks before it are dropped.
  void open(const Endpoint& remote, vesk_base::Device, MixAesKey, Duration timeout,
            std::function<void(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>>)> done) override {
    opened.push_back(remote);
    opened_to = remote;
    open_timeout = timeout;
    on_open = std::move(done);
  }
  // Records the packages that would go out first on the connection and lets the connection itself
  // go on return. A set on_confirm therefore means that something was sent.
  void confirm_connect(std::shared_ptr<tcp::OutgoingConnection>, std::vector<protocol::DynamicPackage> packages,
                       Duration, std::function<void(ZarvyResult<StreamSocket>)> done) override {
    first = std::move(packages);
    on_confirm = std::move(done);
  }
  // Fails within the call, unlike the two held operations, so a caller has to cope with its
  // callback running before this returns.
  void confirm_accept(std::shared_ptr<tcp::AcceptedConnection>, std::vector<protocol::DynamicPackage>,
                      std::function<void(ZarvyResult<StreamSocket>)> done) override {
    done(ZarvyError(ZarvyErrorCode::NotSupport, "not here"));
  }
  std::vector<Endpoint> opened;
  // The held callbacks run once, and go: what they hold must not outlive the case.
  void open_done(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>> r) {
    // The member is emptied before the callback runs. A new open() made from inside the callback
    // can then store its own, and what the old one captured is released when this statement ends.
    // Calling this with nothing held would throw.
    std::exchange(on_open, nullptr)(std::move(r));
  }
  void confirm_done(ZarvyResult<StreamSocket> r) { std::exchange(on_confirm, nullptr)(std::move(r)); }
  Endpoint opened_to;
  Duration open_timeout{};
  std::function<void(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>>)> on_open;
  std::vector<protocol::DynamicPackage> first;
  std::function<void(ZarvyResult<StreamSocket>)> on_confirm;
};

struct TcpActionTest : StreamHandshakeTest {
  // The held callbacks are dropped, not run, before the clock moves on, because they can keep the
  // action or the stream alive past the end of the case.
  void TearDown() override {
    io->on_open = nullptr;
    io->on_confirm = nullptr;
    StreamHandshakeTest::TearDown();
  }
  std::shared_ptr<HeldTcpIo> io = std::make_shared<HeldTcpIo>();
  Endpoint remote_ep{vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 4000};

  // Makes the tunnel in the fixture's container, so the container sees its later state. Returns
  // null, after a recorded failure, when the tunnel cannot be made.
  std::shared_ptr<tcp::Tunnel> tcp_tunnel() {
    auto made = tunnel->container()->create_tunnel(
        EndpointPair(Endpoint::default_tcp(remote_ep), remote_ep), ProxyType::none());
    EXPECT_TRUE(made.has_value());
    return made ? made->first.as<tcp::Tunnel>() : nullptr;
  }
  std::shared_ptr<tcp::OutgoingConnection> connection() const {
    return std::make_shared<EndpointConnection<tcp::OutgoingConnection>>(Endpoint(), remote_ep, remote.id);
  }
  // Stands for the remote's first box on the connection, with no file descriptor behind it. The
  // list of packages is what decides how the action goes on.
  StreamSocket answered(std::vector<protocol::DynamicPackage> packages) {
    protocol::PackageBox box(remote.id, MixAesKey{});
    box.packages = std::move(packages);
    return StreamSocket{vesk_base::UniqueFd(), Endpoint(), remote_ep, MixAesKey{}, std::move(box)};
  }
  static Endpoint tcp_of_listener() {
    return Endpoint(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 3000);
  }
  // Result 0 accepts and any other value refuses. The payload is the same in both cases, so only
  // the result can make the difference.
  static protocol::TcpAckConnection ack(uint8_t result) {
    protocol::TcpAckConnection a;
    a.result = result;
    a.payload = {'o', 'k'};
    return a;
  }
};

TEST_F(TcpActionTest, OpensFirstAndSendsTheSynOnlyWhenContinued) {
  auto stream = connecting(Bytes{'h', 'i'});
  ASSERT_TRUE(stream);
  auto t = tcp_tunnel();
  ASSERT_TRUE(t);
  // Creating the action already starts the open, with no begin() as the package action has. The
  // checks that follow therefore see the endpoint and the time-out without another step.
  auto action = TcpStreamAction::create(stream, t, io);
  EXPECT_EQ(io->opened_to, remote_ep);
  EXPECT_EQ(io->open_timeout, Duration(std::chrono::seconds(5)));
  std::optional<ConnectStreamState> woke;
  action->wait_pre_establish([&](ConnectStreamState s) { woke = s; });
  ASSERT_TRUE(io->on_open);
  io->open_done(connection());
  EXPECT_EQ(woke, ConnectStreamState::PreEstablish);
  EXPECT_FALSE(io->on_confirm) << "nothing goes on the connection before continue";

  std::optional<ZarvyResult<StreamProviderSelector>> out;
  action->continue_connect([&](ZarvyResult<StreamProviderSelector> r) { out = std::move(r); });
  // The SYN has gone out but its answer is still held by the test, so the action stays in
  // Connecting2, and the way would be handed over only after that answer.
  EXPECT_EQ(action->state(), ConnectStreamState::Connecting2);
  ASSERT_EQ(io->first.size(), 1u);
  const auto* syn = io->first[0].get_if<protocol::TcpSynConnection>();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->sequence, stream->sequence());
  EXPECT_EQ(syn->from_session_id, stream->local_id());
  EXPECT_EQ(syn->to_vport, 80);
  EXPECT_EQ(syn->payload, (Bytes{'h', 'i'}));
}

TEST_F(TcpActionTest, OnlyASingleAcceptingTcpAckConnectionCarriesTheStream) {
  using P = protocol::DynamicPackage;
  struct Case {
    const char* name;
    std::vector<P> answer;
    std::optional<ZarvyErrorCode> error;
    const char* msg;
  };
  const char* not_ack = "tcp stream got error confirm when expecting TcpAckConnection";
  protocol::Exchange exchange{.sequence = TempSeq(3),
                              .to_device_id = remote.id,
                              .send_time = 0,
                              .seq_key_sign = std::nullopt,
                              .from_device_desc = {},
                              .mix_key = {},
                              .key_encrypted = {}};
  protocol::TcpSynConnection syn{.sequence = TempSeq(3),
                                 .result = 0,
                                 .to_vport = 80,
                                 .from_session_id = IncreaseId(1),
                                 .to_device_id = remote.id,
                                 .from_device_desc = {},
                                 .reverse_endpoint = std::nullopt,
                                 .payload = {}};
  // An exchange in front of the ack is skipped, as it only serves the keys of the box. What
  // remains must be exactly one ack: none, two, or one behind a SYN gives InvalidInput. An ack of
  // the right shape with a result other than 0 gives Reject, so shape and refusal are told apart.
  const std::vector<Case> cases = {
      {"ack", {P(ack(0))}, std::nullopt, ""},
      {"exchange then ack", {P(exchange), P(ack(0))}, std::nullopt, ""},
      {"no package", {}, ZarvyErrorCode::InvalidInput, not_ack},
      {"two acks", {P(ack(0)), P(ack(0))}, ZarvyErrorCode::InvalidInput, not_ack},
      {"ack after a syn", {P(syn), P(ack(0))}, ZarvyErrorCode::InvalidInput, not_ack},
      {"refused, result 1", {P(ack(1))}, ZarvyErrorCode::Reject, "remote rejected"},
      {"result 2", {P(ack(2))}, ZarvyErrorCode::Reject, "remote rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // fresh() replaces the stack but not io. A new one per case keeps recorded packages and held
    // callbacks of the previous case out of this one.
    io = std::make_shared<HeldTcpIo>();
    auto stream = connecting();
    ASSERT_TRUE(stream);
    auto action = TcpStreamAction::create(stream, tcp_tunnel(), io);
    // The open has to finish before continue_connect(), which works from PreEstablish only.
    io->open_done(connection());
    std::optional<ZarvyResult<StreamProviderSelector>> out;
    action->continue_connect([&](ZarvyResult<StreamProviderSelector> r) { out = std::move(r); });
    ASSERT_TRUE(io->on_confirm);
    io->confirm_done(answered(c.answer));
    ASSERT_TRUE(out);
    if (!c.error) {
      // The streamed message is evaluated only when the assertion fails, so the error is not read
      // from a result that holds a value.
      ASSERT_TRUE(out->has_value()) << out->error().to_string();
      auto* way = std::get_if<StreamProviderSelector::Tcp>(&(*out)->way);
      ASSERT_TRUE(way);
      ASSERT_TRUE(way->ack);
      EXPECT_EQ(way->ack->payload, (Bytes{'o', 'k'}));
      EXPECT_EQ(way->remote, remote_ep);
      EXPECT_EQ(action->state(), ConnectStreamState::Establish);
    } else {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().code(), *c.error);
      EXPECT_EQ(out->error().msg(), c.msg);
      EXPECT_EQ(action->state(), ConnectStreamState::Closed);
    }
  }
}

TEST_F(TcpActionTest, FailedOpenKillsTheTunnelAndLateOpenIsDropped) {
  auto stream = connecting();
  auto t = tcp_tunnel();
  auto action = TcpStreamAction::create(stream, t, io);
  std::optional<ConnectStreamState> woke;
  action->wait_pre_establish([&](ConnectStreamState s) { woke = s; });
  // A failed open says the endpoint cannot be reached, so the action closes and takes its tunnel
  // down too, which keeps the container from offering that tunnel again.
  io->open_done(ZarvyError(ZarvyErrorCode::Failed, "refused"));
  EXPECT_EQ(woke, ConnectStreamState::Closed);
  EXPECT_TRUE(t->state().is_dead());

  // An open that ends after the stream went another way: the action stays Closed and lets the
  // connection go.
  fresh();
  io = std::make_shared<HeldTcpIo>();
  auto s2 = connecting();
  auto late = TcpStreamAction::create(s2, tcp_tunnel(), io);
  (void)s2->cancel_connecting_with(ZarvyError(ZarvyErrorCode::Failed, "went another way"));
  EXPECT_EQ(late->state(), ConnectStreamState::Closed);
  auto conn = connection();
  std::weak_ptr<tcp::OutgoingConnection> watch = conn;
  // The test gives away its only reference, so from here the action decides how long the
  // connection lives. An expired watch proves that the closed action kept nothing.
  io->open_done(std::move(conn));
  EXPECT_EQ(late->state(), ConnectStreamState::Closed);
  EXPECT_TRUE(watch.expired()) << "the late connection is closed";
}

// The accepting side asked through the tunnel to connect back.
struct ReverseAcceptTest : TcpActionTest {
  // The accept builder takes its socket work from the stack when it is created, so this must be
  // set before a stream is accepted. Tests that call fresh() get a new stack and have to set it
  // again.
  void SetUp() override { stack->tcp_io = io; }
  // Uses the sequence 5, session 9, port 80 and question of the SYN that accepted() sends, so both
  // ways of arriving describe the same stream. The reverse endpoints are where the caller asks to
  // be connected back.
  protocol::TcpSynConnection request(std::vector<Endpoint> reverse) const {
    return protocol::TcpSynConnection{.sequence = TempSeq(5),
                                      .result = 0,
                                      .to_vport = 80,
                                      .from_session_id = IncreaseId(9),
                                      .to_device_id = stack->local_id(),
                                      .from_device_desc = remote.device,
                                      .reverse_endpoint = std::move(reverse),
                                      .payload = {'q'}};
  }
  // The accepted stream of `request(reverse)`.
  std::shared_ptr<StreamContainer> accept_reverse(std::vector<Endpoint> reverse) {
    // Works like accepted(), with the request coming in as a TCP SYN package through the tunnel.
    // Listening comes first, and null is returned when no stream was accepted.
    listener = stack->manager->listen(80);
    EXPECT_TRUE(listener.has_value());
    auto r = stack->manager->on_tcp_syn_connection(tunnel->container(), request(std::move(reverse)));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    std::optional<PreAcceptedStream> got;
    listener->listener()->next([&](std::optional<PreAcceptedStream> s) { got = std::move(s); });
    return got ? got->stream.stream() : nullptr;
  }
  static Endpoint tcp(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return Endpoint(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({a, b, c, d}), port);
  }
};

TEST_F(ReverseAcceptTest, ConnectsBackToAtMostEightUnicastTcpEndpointsOncePerStream) {
  // None of these four can be connected back to over TCP: a multicast, an unspecified and a
  // broadcast address, and a UDP endpoint. They stand first in the list, so they would use up half
  // of the eight places if they were counted before being filtered.
  std::vector<Endpoint> reverse = {tcp(224, 0, 0, 1, 80), tcp(0, 0, 0, 0, 80), tcp(255, 255, 255, 255, 80),
                                   Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 80)};
  // Adds ports 4001 to 4010, of which the first eight, 4001 to 4008, are opened in the order
  // given; 4009 and 4010 fall beyond the limit.
  for (uint8_t i = 1; i <= 10; ++i) reverse.push_back(tcp(127, 0, 0, 9, 4000 + i));
  auto stream = accept_reverse(reverse);
  ASSERT_TRUE(stream);
  ASSERT_EQ(io->opened.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(io->opened[i], tcp(127, 0, 0, 9, static_cast<uint16_t>(4001 + i)));

  // A second request names a new endpoint, yet it is refused as a whole, so a caller cannot raise
  // the number of connects by repeating itself.
  auto again = stream->on_tcp_syn_connection(request({tcp(127, 0, 0, 9, 5000)}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg(), "reverse connecting");
  EXPECT_EQ(io->opened.size(), 8u);

  // Opened, but nothing is sent before the application answers.
  io->open_done(connection());
  EXPECT_FALSE(io->on_confirm);
  ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
  // The open was finished earlier and waited for the application. The confirm is what releases the
  // ack, and it carries the application's answer as payload.
  ASSERT_TRUE(io->on_confirm);
  ASSERT_EQ(io->first.size(), 1u);
  const auto* ack = io->first[0].get_if<protocol::TcpAckConnection>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->to_session_id, IncreaseId(9));
  EXPECT_EQ(ack->payload, (Bytes{'o', 'k'}));
}

// Here the order is reversed: the accepting side connects and sends its ack, and the caller has
// the last word with a TcpAckAck. Only result 0 lets the stream use the connection.
TEST_F(ReverseAcceptTest, TheCallersTcpAckAckDecides) {
  testing::LogCapture logs(vesk_base::log::Level::Info);
  using P = protocol::DynamicPackage;
  auto ackack = [](uint8_t result) { return P(protocol::TcpAckAckConnection{TempSeq(5), result}); };
  protocol::Exchange exchange{.sequence = TempSeq(3),
                              .to_device_id = remote.id,
                              .send_time = 0,
                              .seq_key_sign = std::nullopt,
                              .from_device_desc = {},
                              .mix_key = {},
                              .key_encrypted = {}};
  struct Case {
    const char* name;
    std::vector<P> answer;
    const char* failure;  // null: the stream is established over the connection
    bool dead;
  };
  // Result 1 is a proper refusal and reported as Reject. Any other non-zero result, a second
  // package or an empty box is no valid reply and gives InvalidData. As on the connecting side, a
  // leading exchange is allowed.
  const std::vector<Case> cases = {
      {"accepted", {ackack(0)}, nullptr, false},
      {"exchange then accepted", {P(exchange), ackack(0)}, nullptr, false},
      {"refused", {ackack(1)}, "(Reject, remote rejected", false},
      {"result 2", {ackack(2)}, "(InvalidData, invalid response", true},
      {"two packages", {ackack(0), ackack(0)}, "(InvalidData, invalid response", true},
      {"no package", {}, "(InvalidData, invalid response", true},
  };
  const Endpoint back = tcp(127, 0, 0, 9, 4001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    fresh();
    io = std::make_shared<HeldTcpIo>();
    stack->tcp_io = io;
    auto stream = accept_reverse({back});
    ASSERT_TRUE(stream);
    io->open_done(connection());
    ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
    ASSERT_TRUE(io->on_confirm);
    io->confirm_done(answered(c.answer));
    tunnel->container()->reset();  // a pending establish now fails, and says so
    if (!c.failure) {
      EXPECT_EQ(logs.count(" reverse connect to " + back.to_string() + " failed for "), 0u);
      // An offered connection shows in one of two ways: a TCP carrier was asked for, or the
      // establish was still pending and failed at the reset. The sum must be exactly 1, so the
      // test accepts either and still catches a connection offered twice or not at all. The
      // carrier count begins at 0 with each fresh stack.
      EXPECT_EQ(stack->tcp_carriers + logs.count("try establish failed"), 1u) << "the connection was offered to the stream";
      continue;
    }
    EXPECT_EQ(logs.count(" reverse connect to " + back.to_string() + " failed for err: " + c.failure), 1u);
    EXPECT_EQ(stack->tcp_carriers + logs.count("try establish failed"), 0u);
  }
}

TEST_F(ReverseAcceptTest, DeadPairTunnelOnlyForAnInvalidAnswer) {
  const Endpoint back = tcp(127, 0, 0, 9, 4001);
  // The same pair the builder uses for a connect back, the default local endpoint for that remote
  // and the remote itself; with another local endpoint the lookup below would find nothing.
  const EndpointPair pair(Endpoint::default_tcp(back), back);
  for (uint8_t result : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int(result));
    fresh();
    io = std::make_shared<HeldTcpIo>();
    stack->tcp_io = io;
    auto stream = accept_reverse({back});
    ASSERT_TRUE(stream);
    io->open_done(connection());
    ASSERT_TRUE(confirm(stream, Bytes{'o', 'k'}));
    io->confirm_done(answered({protocol::DynamicPackage(protocol::TcpAckAckConnection{TempSeq(5), result})}));
    // A dead tunnel leaves the container.
    auto t = tunnel->container()->tunnel_of(pair);
    // Gone and dead count alike. For result 1 the tunnel must still be there and alive, since the
    // remote answered properly and only declined this stream; for result 2 it must be gone or
    // dead.
    EXPECT_EQ(!t || (*t)->state().is_dead(), result == 2);
  }
}

TEST_F(TcpActionTest, ReverseConnectionTakenOnceAndRefusedWhenTheStreamEndsFirst) {
  auto stream = connecting();
  ASSERT_TRUE(stream);
  // This action opens nothing itself. It waits for the remote to connect to our listener, and
  // on_tcp_ack_connection() is how such a connection reaches it.
  auto action = ReverseTcpStreamAction::create(stream, tcp_of_listener(), Endpoint::default_tcp(remote_ep), io);
  auto conn = std::make_shared<EndpointConnection<tcp::AcceptedConnection>>(tcp_of_listener(), remote_ep, remote.id);
  ASSERT_TRUE(action->on_tcp_ack_connection(ack(0), conn));
  EXPECT_EQ(action->state(), ConnectStreamState::PreEstablish);
  // The first connection has taken the action out of Connecting1, so another one is turned away
  // with an error and the first stays in place.
  auto second = action->on_tcp_ack_connection(ack(0), conn);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg(), "not in connecting1");

  (void)stream->cancel_connecting_with(ZarvyError(ZarvyErrorCode::Timeout, "future has timed out"));
  // The remote is waiting for its TcpAckAck, so the cancel sends result 1 under the stream's own
  // sequence by way of refuse_tcp_ack(). The state stays at PreEstablish, unlike the package
  // action, which goes to Closed on a cancel.
  ASSERT_EQ(stack->refused.size(), 1u) << "the waiting connection is answered with a refusal";
  EXPECT_EQ(stack->refused[0].result, 1);
  EXPECT_EQ(stack->refused[0].sequence, stream->sequence());
  EXPECT_EQ(action->state(), ConnectStreamState::PreEstablish);
}

// A connection back whose TcpAckConnection refuses (any result but 0) is no way for the stream:
// the action closes with Reject and its waiter hears Closed; nothing is kept to continue.
TEST_F(TcpActionTest, ReverseConnectionWithARefusingAckClosesTheAction) {
  // 255 is the largest value the result can hold. Together with 1 and 2 it shows that the test is
  // for zero and not for one particular refusal.
  for (uint8_t result : {uint8_t{1}, uint8_t{2}, uint8_t{255}}) {
    SCOPED_TRACE(int(result));
    fresh();
    auto stream = connecting();
    ASSERT_TRUE(stream);
    auto action = ReverseTcpStreamAction::create(stream, tcp_of_listener(), Endpoint::default_tcp(remote_ep), io);
    std::optional<ConnectStreamState> heard;
    action->wait_pre_establish([&](ConnectStreamState s) { heard = s; });
    auto conn = std::make_shared<EndpointConnection<tcp::AcceptedConnection>>(tcp_of_listener(), remote_ep, remote.id);
    auto r = action->on_tcp_ack_connection(ack(result), conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Reject);
    EXPECT_EQ(r.error().msg(), "remote rejected");
    EXPECT_EQ(action->state(), ConnectStreamState::Closed);
    EXPECT_EQ(heard, ConnectStreamState::Closed);
    bool continued = false;
    // The flag is set only if the callback runs and brings an error, so a callback that is never
    // called fails the check just as a success would.
    action->continue_connect([&](ZarvyResult<StreamProviderSelector> c) { continued = !c.has_value(); });
    EXPECT_TRUE(continued) << "a closed action refuses to continue";
  }
}

// The tunnel builders' view of the clock stack, for the called side: the loopback stack's UDP
// interface, the manual clock, and a proxy step that records what it is asked.
class CallAnswerStack final : public TunnelBuilderStack, public ProxyAttemptFactory {
 public:
  explicit CallAnswerStack(std::shared_ptr<ClockStack> s) : stack(std::move(s)) {}
  Device announce_device() const override { return stack->tunnels->answer_device(); }
  const Keystore& keystore() const override { return stack->tunnels->keystore(); }
  DeviceCache& device_cache() const override { return stack->tunnels->device_cache(); }
  vesk_base::AlarmFactory& alarms() const override { return stack->clock; }
  // Offers a single local UDP endpoint, the loopback interface's, so at most one UDP pair per IPv4
  // endpoint of the caller can come about.
  std::vector<Endpoint> udp_locals() const override { return {stack->tunnels->interface->local()}; }
  std::vector<DeviceId> known_sn() const override { return {}; }
  std::vector<DeviceId> active_proxies() const override { return {}; }
  // The one proxy on our side is device 41, while the caller names device 42. With different ids
  // the order in which they are asked can be read from the records.
  std::vector<DeviceId> passive_proxies() const override { return {testing::secp_device(41).id}; }
  ZarvyResult<std::shared_ptr<SnCallRun>> call_sn(const DeviceId&, const std::vector<DeviceId>&,
                                                  PayloadProducer) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no calls here");
  }
  // The interface is const but has to return a factory that can be changed. The object is created
  // non-const by make_shared, so casting the const away is well defined.
  ProxyAttemptFactory* proxy_attempts() const override { return const_cast<CallAnswerStack*>(this); }

  struct Attempt final : ProxyAttempt {
    // Reports success within the call, after writing down the proxy, so every proxy that is to be
    // asked appears in the record without time having to pass.
    void syn_proxy(ProxyType kind, const DeviceId& proxy, std::function<void(ZarvyResult<void>)> done) override {
      asked.emplace_back(kind.kind() == ProxyType::Kind::Active, proxy);
      done({});
    }
    ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId& proxy) override {
      answers.push_back(proxy);
      return OnPackageResult::Handled;
    }
    std::vector<std::pair<bool, DeviceId>> asked;  // (active, proxy), in order
    std::vector<DeviceId> answers;
  };
  // Each call adds an attempt, so the size of the list tells how many proxy builders were made.
  // first_box is overwritten and shows the box of the latest one.
  std::shared_ptr<ProxyAttempt> create(const std::shared_ptr<TunnelContainer>&, uint64_t,
                                       std::shared_ptr<const protocol::PackageBox> box) override {
    first_box = std::move(box);
    attempts.push_back(std::make_shared<Attempt>());
    return attempts.back();
  }

  // A strong reference, while the clock stack refers back through a weak pointer. Two strong ones
  // would keep both alive for good.
  std::shared_ptr<ClockStack> stack;
  std::vector<std::shared_ptr<Attempt>> attempts;
  std::shared_ptr<const protocol::PackageBox> first_box;
};

// The accepting side of a stream whose SYN came in a super node's call.
struct CalledAcceptTest : ReverseAcceptTest {
  // The fixture holds the only strong reference to calls, because the stack keeps a weak one. Both
  // have to be in place before accepted() makes the builder that copies them.
  void SetUp() override {
    ReverseAcceptTest::SetUp();
    calls = std::make_shared<CallAnswerStack>(stack);
    stack->calls = calls;
  }
  void TearDown() override {
    // A greeting lives until its tunnel leaves Connecting, which here no remote and no real
    // time-out will make it do: ended, it stops at the next tick of the clock advanced below.
    tunnel->container()->reset();
    ReverseAcceptTest::TearDown();
    calls.reset();
  }
  // The caller's device as its SynTunnel carries it: a UDP endpoint of each IP version and one
  // TCP endpoint.
  Device caller_device() const {
    // Works on a copy, so the device that the other helpers use keeps its own endpoints. Of the
    // three set here, the TCP one is for the connect back, the IPv4 UDP one for the greeting, and
    // the IPv6 one has no local interface to go with it.
    Device d = remote.device;
    d.mut_connect_info()->endpoints = {
        udp_back, tcp(127, 0, 0, 9, 4001),
        Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 4100)};
    return d;
  }
  // The caller's box as the call carries it: its SynTunnel (whose sequence, send time and
  // versions are its own) and the stream's SYN.
  protocol::PackageBox caller_box() const {
    // The box is addressed to us under the caller's key. Its SYN has the sequence and session of
    // accepted(), so the call belongs to the stream already accepted and not to a new one.
    protocol::PackageBox box(stack->local_id(), caller_key);
    box.push(protocol::SynTunnel{3, 2, stack->local_id(), TempSeq(77), caller_device(), 123456});
    box.push(syn(TempSeq(5), IncreaseId(9), 80, {'q'}));
    return box;
  }
  protocol::SnCalled called() const {
    return protocol::SnCalled{TempSeq(700), testing::secp_device(40).id, stack->local_id(), {}, {active_pn},
                              remote.device, TempSeq(700), 42, {}};
  }
  bool udp_tunnel_made() const {
    // Looks for the exact pair of our interface and the caller's IPv4 UDP endpoint; the TCP tunnel
    // of the connect back does not count.
    return tunnel->container()->tunnel_of(EndpointPair(stack->tunnels->interface->local(), udp_back)).has_value();
  }

  std::shared_ptr<CallAnswerStack> calls;
  // Random for each test, so the answer box can match it only by having taken it over from the
  // caller's box.
  MixAesKey caller_key{AesKey::random(), AesKey::random()};
  Endpoint udp_back{vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 4100};
  DeviceId active_pn = testing::secp_device(42).id;
};

// The first box toward the caller answers its SynTunnel under the caller's own sequence and key,
// with nothing of its own to sign, and carries the confirmed SYN-ACK.
TEST_F(CalledAcceptTest, AnswerBoxIsTheCallersSynTunnelAnsweredThenTheSynAck) {
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  ASSERT_TRUE(confirm(got->stream.stream(), Bytes{'o', 'k'}));
  std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> c;
  stack->last_accept->wait_confirm([&](std::shared_ptr<const StreamAcceptBuilder::ConfirmSynAck> x) { c = x; });
  ASSERT_TRUE(c);
  const Device local = stack->tunnels->answer_device();
  // Needs only the caller's box, our device and the confirmed SYN-ACK, so it can be called without
  // a running builder and its result checked package by package.
  auto box = StreamAcceptBuilder::called_box(caller_box(), local, c->syn_ack);
  ASSERT_TRUE(box.has_value()) << box.error().to_string();
  EXPECT_EQ(box->remote, remote.id);
  EXPECT_EQ(box->key, caller_key);
  EXPECT_FALSE(box->has_exchange());
  ASSERT_EQ(box->packages.size(), 2u);
  const auto* syn_tunnel = box->packages[0].get_if<protocol::SynTunnel>();
  ASSERT_TRUE(syn_tunnel);
  struct Field {
    const char* name;
    uint64_t got, want;
  };
  // The caller's box holds sequence 77, send time 123456 and versions 3 and 2. Only the sequence
  // is carried over; the other three must be 0, which shows they were not copied from the caller.
  const Field fields[] = {
      {"sequence", syn_tunnel->sequence.value, 77},
      {"send_time", syn_tunnel->send_time, 0},
      {"protocol_version", syn_tunnel->protocol_version, 0},
      {"stack_version", syn_tunnel->stack_version, 0},
  };
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  EXPECT_EQ(syn_tunnel->to_device_id, remote.id);
  EXPECT_EQ(*syn_tunnel->from_device_desc.desc_device_id(), *local.desc_device_id());
  const auto* syn_ack = box->packages[1].get_if<protocol::SessionData>();
  ASSERT_TRUE(syn_ack);
  EXPECT_EQ(syn_ack->flags, protocol::SessionData::kSyn | protocol::SessionData::kAck);
  EXPECT_EQ(syn_ack->payload, (Bytes{'o', 'k'}));

  // A box without the caller's SynTunnel has nothing to answer.
  protocol::PackageBox bare(stack->local_id(), caller_key);
  // Has the stream's SYN but no SynTunnel. The sequence to answer under comes from that package,
  // so the result must be an error and not a box with an invented one.
  bare.push(syn(TempSeq(5), IncreaseId(9), 80));
  EXPECT_FALSE(StreamAcceptBuilder::called_box(bare, local, c->syn_ack).has_value());
}

// TCP toward the caller starts at once; the UDP greeting and the proxies wait for the answer,
// then the caller's active proxies are asked before ours, through one proxy builder that takes
// the proxies' answers from then on.
TEST_F(CalledAcceptTest, CallIsAnsweredEveryWayOnceConfirmed) {
  testing::LogCapture logs(vesk_base::log::Level::Debug);
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto builder = stack->last_accept;
  protocol::AckProxy ack{TempSeq(5), stack->local_id(), std::nullopt, std::nullopt};
  // No call has come in and no confirm was given, so there is no proxy builder to take this
  // answer, and the builder says so with an error instead of dropping it in silence.
  auto early = builder->on_package(ack, active_pn);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().msg(), "proxy builder not exists");

  ASSERT_TRUE(builder->on_called(called(), caller_box()).has_value());
  // One connect from three endpoints: the two UDP ones are left for the greeting. It starts before
  // the application has answered because opening alone reveals no answer.
  EXPECT_EQ(io->opened, std::vector<Endpoint>{tcp(127, 0, 0, 9, 4001)});
  EXPECT_FALSE(udp_tunnel_made());
  EXPECT_TRUE(calls->attempts.empty());

  ASSERT_TRUE(confirm(got->stream.stream(), Bytes{'o', 'k'}));
  EXPECT_TRUE(udp_tunnel_made()) << "the IPv4 interface greets the caller's IPv4 UDP endpoint";
  EXPECT_EQ(tunnel->container()->tunnel_count(), 2u) << "that UDP tunnel and the TCP one; none for IPv6";
  EXPECT_EQ(logs.count(" build with key "), 1u);
  ASSERT_EQ(calls->attempts.size(), 1u);
  ASSERT_TRUE(calls->first_box);
  EXPECT_EQ(calls->first_box->packages.size(), 2u) << "the proxies carry the same first box";
  // true marks an active proxy. The caller's device 42 comes first as active, then our own device
  // 41 as passive, both through the single attempt.
  const std::vector<std::pair<bool, DeviceId>> order = {{true, active_pn}, {false, testing::secp_device(41).id}};
  EXPECT_EQ(calls->attempts[0]->asked, order);
  ASSERT_TRUE(builder->on_package(ack, active_pn).has_value());
  EXPECT_EQ(calls->attempts[0]->answers, std::vector<DeviceId>{active_pn});

  // A second call of the same caller reuses the proxy builder and greets no pair twice.
  const size_t tunnels = tunnel->container()->tunnel_count();
  // The application has already answered, so this call could act at once. The same endpoints lead
  // to the same pairs, and the unchanged counts show that neither a tunnel nor a proxy builder is
  // made a second time.
  ASSERT_TRUE(builder->on_called(called(), caller_box()).has_value());
  EXPECT_EQ(calls->attempts.size(), 1u);
  EXPECT_EQ(tunnel->container()->tunnel_count(), tunnels);
}

// An application that never answers: the TCP way was opened, but no UDP greeting leaves and no
// proxy is asked, and once the stream gives up the proxies' answers find no builder.
TEST_F(CalledAcceptTest, NeverConfirmedCallSendsNothingButItsTcpConnect) {
  auto got = accepted(IncreaseId(9));
  ASSERT_TRUE(got);
  auto builder = stack->last_accept;
  ASSERT_TRUE(builder->on_called(called(), caller_box()).has_value());
  EXPECT_EQ(io->opened.size(), 1u);
  // The clock has not moved since the accept, so these 5 s reach the stream's connect time-out
  // exactly; the call does not extend it.
  stack->clock.advance(5s);
  EXPECT_EQ(builder->state(), TunnelBuilderState::Closed);
  EXPECT_FALSE(udp_tunnel_made());
  EXPECT_TRUE(calls->attempts.empty());
  protocol::AckProxy ack{TempSeq(5), stack->local_id(), std::nullopt, std::nullopt};
  EXPECT_FALSE(builder->on_package(ack, active_pn).has_value());
}

}  // namespace
}  // namespace vesk_wuq
