// The stream manager, container, listener and connectors on a manual clock, with handshake
// objects that move only when the test says so and a tunnel container that never goes Active
// (so no carrier is ever made here; the loopback tests make real ones).
#include "vesk_wuq/stream/container.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/stream/connector.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::ManualClock;

class IdleBuilder final : public ConnectStreamBuilder {
 public:
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override { return TempSeq(1); }
  TunnelBuilderState state() const override { return cell.get(); }
  void wait_establish(EstablishCallback done) override { cell.wait_establish(std::move(done)); }
  void build() override { ++builds; }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    ++session_data;
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection&, AcceptInterfacePtr) override {
    return ZarvyError(ZarvyErrorCode::Reject, "refused by the test");
  }
  BuilderStateCell cell;
  int builds = 0;
  int session_data = 0;
};

class IdleAccept final : public AcceptStreamBuilder {
 public:
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override { return TempSeq(1); }
  TunnelBuilderState state() const override { return TunnelBuilderState::Connecting; }
  void wait_establish(EstablishCallback) override {}
  void confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) override {
    confirmed.push_back(std::move(answer));
    done({});
  }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    ++session_data;
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&, AcceptInterfacePtr) override {
    return OnPackageResult::Handled;
  }
  std::vector<Bytes> confirmed;
  int session_data = 0;
};

class ReverseAction final : public AcceptReverseTcpStream {
 public:
  explicit ReverseAction(vesk_base::Endpoint l) : local_(l) {}
  void wait_pre_establish(std::function<void(ConnectStreamState)>) override {}
  void continue_connect(SelectorCallback) override {}
  const vesk_base::Endpoint& local() const override { return local_; }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection&, AcceptInterfacePtr) override {
    return OnPackageResult::Handled;
  }
  vesk_base::Endpoint local_;
};

// A TCP tunnel that is only its endpoints.
class EndpointTunnel final : public Tunnel {
 public:
  EndpointTunnel(vesk_base::Endpoint l, vesk_base::Endpoint r) : local_(l), remote_(r) {}
  std::string to_string() const override { return "TcpTunnel{}"; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  TunnelState state() const override { return TunnelState::active(7); }
  ProxyType proxy() const override { return ProxyType::none(); }
  ZarvyResult<void> send_package(protocol::DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return 2; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan) override { return size_t{0}; }
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(TunnelState) override {}
  void reset() override {}
  size_t mtu() const override { return 1460; }

 private:
  Endpoint local_, remote_;
};

// A stream stack on a manual clock whose tunnel containers belong to a loopback stack that
// never reaches the remote (they stay Connecting).
class FakeStack final : public StreamStack,
                        public StreamBuilderFactory,
                        public StreamCarrierFactory,
                        public std::enable_shared_from_this<FakeStack> {
 public:
  static std::shared_ptr<FakeStack> make(StreamConfig config = {}) {
    auto s = std::shared_ptr<FakeStack>(new FakeStack(config));
    s->tunnels = testing::LoopbackStack::open(1, vesk_base::IpAddr::v4({127, 0, 0, 1}));
    s->manager = std::make_shared<StreamManager>(s);
    return s;
  }
  const DeviceId& local_id() const override { return tunnels->local_id(); }
  const StreamConfig& stream_config() const override { return config_; }
  vesk_base::AlarmFactory& alarms() const override { return clock; }
  IncreaseId generate_id() override { return ids_.generate(); }
  TunnelGuard create_container(const vesk_base::DeviceDesc& remote) override {
    ++containers_made;
    auto g = tunnels->manager->create_container(remote);
    guards_.push_back(g);
    return g;
  }
  TunnelGuard container_of(const DeviceId& remote) const override {
    auto g = tunnels->manager->container_of(remote);
    return g ? *g : nullptr;
  }
  Device local_device() const override { return tunnels->answer_device(); }
  void device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const override {
    tunnels->device_cache().get(remote, std::move(done));
  }
  std::vector<TcpListenerEndpoints> tcp_listeners() const override { return {}; }
  StreamManager& stream_manager() override { return *manager; }
  void refuse_tcp_ack(const std::shared_ptr<StreamContainer>&, AcceptInterfacePtr,
                      protocol::TcpAckAckConnection answer) override {
    refused.push_back(answer);
  }
  StreamBuilderFactory& stream_builders() override { return *this; }
  StreamCarrierFactory& stream_carriers() override { return *this; }

  std::shared_ptr<ConnectStreamBuilder> connect_stream_builder(const BuildTunnelParams&,
                                                               const std::shared_ptr<StreamContainer>&,
                                                               const std::shared_ptr<TunnelContainer>&) override {
    last_builder = std::make_shared<IdleBuilder>();
    return last_builder;
  }
  std::shared_ptr<AcceptStreamBuilder> accept_stream_builder(const std::shared_ptr<StreamContainer>&,
                                                             const std::shared_ptr<TunnelContainer>&) override {
    last_accept = std::make_shared<IdleAccept>();
    return last_accept;
  }
  std::shared_ptr<ConnectPackageStream> connect_package_stream(const std::shared_ptr<StreamContainer>&) override {
    return nullptr;
  }
  std::shared_ptr<ConnectTcpStream> connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                       const DynamicTunnel&) override {
    return nullptr;
  }
  std::shared_ptr<AcceptReverseTcpStream> accept_reverse_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                     const vesk_base::Endpoint& local,
                                                                     const vesk_base::Endpoint&) override {
    return std::make_shared<ReverseAction>(local);
  }
  ZarvyResult<std::shared_ptr<StreamProvider>> package_stream(const std::shared_ptr<StreamContainer>&,
                                                              const std::shared_ptr<TunnelContainer>&, IncreaseId,
                                                              IncreaseId) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }
  ZarvyResult<std::shared_ptr<StreamProvider>> tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                          StreamProviderSelector::Tcp) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no carrier here");
  }

  mutable ManualClock clock;
  std::shared_ptr<testing::LoopbackStack> tunnels;  // the tunnel containers' own stack, never connected
  std::shared_ptr<StreamManager> manager;
  std::shared_ptr<IdleBuilder> last_builder;
  std::shared_ptr<IdleAccept> last_accept;
  std::vector<protocol::TcpAckAckConnection> refused;
  int containers_made = 0;

 private:
  explicit FakeStack(StreamConfig config) : config_(config) {}
  StreamConfig config_;
  IncreaseIdGenerator ids_{100};
  std::vector<TunnelGuard> guards_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeStack> stack = FakeStack::make();
  testing::TestDevice remote = testing::secp_device(2);
  BuildTunnelParams params{remote.device.desc, std::nullopt, remote.device};
  TunnelGuard tunnel = stack->create_container(remote.device.desc);

  protocol::SessionData syn(TempSeq seq, IncreaseId from, uint16_t vport, Bytes question = {}) {
    protocol::SessionData p;
    p.syn_info = protocol::SessionSynInfo{seq, from, vport};
    p.session_id = from;
    p.payload = std::move(question);
    p.flags = protocol::SessionData::kSyn;
    return p;
  }
};

struct Outcome {
  bool done = false;
  ZarvyResult<std::shared_ptr<StreamContainer>> result = ZarvyError(ZarvyErrorCode::Failed, "not yet");
};

StreamCallback into(Outcome& o) {
  return [&o](ZarvyResult<std::shared_ptr<StreamContainer>> r) {
    o.done = true;
    o.result = std::move(r);
  };
}

TEST_F(Fixture, ListenTwiceOnOnePortFailsUntilTheFirstListenerStops) {
  {
    auto first = stack->manager->listen(80);
    ASSERT_TRUE(first.has_value());
    auto second = stack->manager->listen(80);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ZarvyErrorCode::AlreadyExists);
    EXPECT_EQ(second.error().msg(), "port is listening");
    EXPECT_TRUE(stack->manager->listen(81).has_value()) << "another port is free";
  }
  EXPECT_TRUE(stack->manager->listen(80).has_value());
}

TEST_F(Fixture, QuestionLimitIsCheckedBeforeAnythingIsMade) {
  const int before = stack->containers_made;
  Outcome o;
  stack->manager->connect(80, Bytes(25601, 1), params, into(o));
  ASSERT_TRUE(o.done);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().code(), ZarvyErrorCode::Failed);
  EXPECT_EQ(o.result.error().msg(), "question's length large than 25600");
  EXPECT_EQ(stack->containers_made, before) << "no tunnel container for a refused question";
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 0");

  Outcome ok;
  stack->manager->connect(80, Bytes(25600, 1), params, into(ok));
  EXPECT_FALSE(ok.done) << "25600 bytes go on to the handshake";
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 1");
  stack->clock.advance(5s);  // nobody answers
  EXPECT_TRUE(ok.done);
}

TEST_F(Fixture, SilentRemoteTimesOutFromTheConnectorsStartAndStaysReserved) {
  StreamConfig config;
  config.connect_timeout = 5s;
  config.reserving_timeout = 60s;
  stack = FakeStack::make(config);
  tunnel = stack->create_container(remote.device.desc);
  Outcome o;
  stack->manager->connect(80, {}, params, into(o));
  ASSERT_TRUE(stack->last_builder) << "a Connecting container without builder gets a connect stream builder";
  EXPECT_EQ(stack->last_builder->builds, 1) << "the builder way runs its build";
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 1");

  stack->clock.advance(4999ms);
  EXPECT_FALSE(o.done);
  stack->clock.advance(1ms);
  ASSERT_TRUE(o.done);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(o.result.error().msg(), "future has timed out");
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 0");

  // Reserved: still found by id, its time renewed by every lookup that finds it.
  auto found = stack->manager->stream_of_id(IncreaseId(101));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state(), StreamState::closed());
  stack->clock.advance(59s);
  EXPECT_TRUE(stack->manager->stream_of_id(IncreaseId(101)));
  stack->clock.advance(59s);
  EXPECT_TRUE(stack->manager->stream_of_id(IncreaseId(101))) << "renewed 59 s ago";
  stack->clock.advance(60s);
  EXPECT_FALSE(stack->manager->stream_of_id(IncreaseId(101)));
}

TEST_F(Fixture, ClosedStreamGuardWritesFailAndReadsEnd) {
  Outcome o;
  stack->manager->connect(80, {}, params, into(o));
  stack->clock.advance(5s);
  ASSERT_TRUE(o.done);
  auto stream = stack->manager->stream_of_id(IncreaseId(101));
  ASSERT_TRUE(stream);
  auto guard = StreamGuard::from(stream);
  uint8_t buf[8];
  auto w = guard.poll_write(ByteSpan(buf, 8), [] {});
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(w->has_value());
  EXPECT_EQ(w->error().code(), ZarvyErrorCode::NotConnected);
  EXPECT_EQ(w->error().msg(), stream->to_string() + " poll-write in close.");
  auto r = guard.poll_read(MutByteSpan(buf, 8), [] {});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, 0u);
  EXPECT_TRUE(stream->shutdown(ShutdownHow::Both).has_value()) << "shutdown of a Closed stream succeeds";
}

TEST_F(Fixture, ParkedReadWakesWhenTheConnectIsCancelled) {
  Outcome o;
  stack->manager->connect(80, {}, params, into(o));
  auto stream = stack->manager->stream_of_id(IncreaseId(101));
  auto guard = StreamGuard::from(stream);
  int woken = 0;
  uint8_t buf[4];
  EXPECT_FALSE(guard.poll_read(MutByteSpan(buf, 4), [&] { ++woken; }).has_value());
  EXPECT_FALSE(guard.poll_write(ByteSpan(buf, 4), [&] { ++woken; }).has_value());
  EXPECT_EQ(stream->shutdown(ShutdownHow::Both).error().msg(), "not support when state is not establish");
  stack->clock.advance(5s);
  EXPECT_EQ(woken, 2) << "both parked operations are woken by the cancel";
  auto r = guard.poll_read(MutByteSpan(buf, 4), [] {});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 0u);
}

TEST_F(Fixture, SynForNoListenerIsNotFound) {
  auto r = stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "stream of id not found");
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 0") << "a package for no stream changes no table";
}

TEST_F(Fixture, DuplicateSynIsRoutedToTheAcceptedStream) {
  auto listener = stack->manager->listen(80);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80, {7})));
  auto first_accept = stack->last_accept;
  ASSERT_TRUE(stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80, {7})));
  EXPECT_EQ(listener->listener()->queued(), 1u);
  EXPECT_EQ(first_accept->session_data, 2) << "the copy reaches the first stream's accept builder";
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 1");

  std::optional<PreAcceptedStream> got;
  listener->listener()->next([&](std::optional<PreAcceptedStream> s) { got = std::move(s); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->question, Bytes{7});
  EXPECT_TRUE(stack->manager->stream_of_remote_sequence({remote.id, TempSeq(5)}));
  bool confirmed = false;
  got->stream.stream()->confirm(Bytes{1, 2}, [&](ZarvyResult<void> r) { confirmed = r.has_value(); });
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(first_accept->confirmed, std::vector<Bytes>{Bytes({1, 2})});
  Bytes too_long(25601, 0);
  ZarvyError e;
  got->stream.stream()->confirm(too_long, [&](ZarvyResult<void> r) { e = r.error(); });
  EXPECT_EQ(e.msg(), "answer's length large than 25600");
}

TEST_F(Fixture, FullBacklogDropsTheStreamAndUnconfirmedStreamsLeaveTheManager) {
  StreamConfig config;
  config.listener_backlog = 2;
  stack = FakeStack::make(config);
  tunnel = stack->create_container(remote.device.desc);
  auto listener = stack->manager->listen(80);
  for (uint32_t i = 1; i <= 3; ++i)
    (void)stack->manager->on_session_data(tunnel->container(), syn(TempSeq(i), IncreaseId(i), 80));
  EXPECT_EQ(listener->listener()->queued(), 2u);
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 3");
  // Never confirmed: closed after the connect time-out and out of the tables.
  stack->clock.advance(5s);
  EXPECT_EQ(stack->manager->on_statistic(), "StreamCount: 0");
  auto s = stack->manager->stream_of_remote_sequence({remote.id, TempSeq(1)});
  ASSERT_TRUE(s) << "kept among the lately removed";
  EXPECT_EQ(s->state(), StreamState::closed());
}

TEST_F(Fixture, StoppedListenerEndsTheWaitingTakerAndRefusesLatePushes) {
  std::shared_ptr<StreamListener> l;
  bool ended = false;
  {
    auto g = stack->manager->listen(80);
    l = g->listener();
    l->next([&](std::optional<PreAcceptedStream> s) { ended = !s.has_value(); });
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(l->is_listening());
  auto r = stack->manager->on_session_data(tunnel->container(), syn(TempSeq(5), IncreaseId(9), 80));
  EXPECT_FALSE(r.has_value()) << "the port no longer listens";
}

TEST_F(Fixture, HandshakePackagesCarryTheirFields) {
  auto stream = StreamContainer::create(stack, tunnel, 80, IncreaseId(41), TempSeq(77));
  EXPECT_FALSE(stream->syn_session_data().has_value()) << "absent unless Connecting";
  Outcome o;
  stream->connect(Bytes{1, 2, 3}, params, [](ZarvyResult<void>) {});
  auto s = stream->syn_session_data();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->flags, 0x0004);
  EXPECT_EQ(s->syn_info->sequence, TempSeq(77));
  EXPECT_EQ(s->syn_info->from_session_id, IncreaseId(41));
  EXPECT_EQ(s->syn_info->to_vport, 80);
  EXPECT_EQ(s->session_id, IncreaseId(41));
  EXPECT_FALSE(s->to_session_id.has_value());
  EXPECT_FALSE(s->sack.has_value());
  EXPECT_EQ(s->stream_pos, 0u);
  EXPECT_EQ(s->payload, (Bytes{1, 2, 3}));
  auto t = stream->syn_tcp_stream();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->to_vport, 80);
  EXPECT_EQ(t->from_session_id, IncreaseId(41));
  EXPECT_EQ(t->to_device_id, remote.id);
  EXPECT_FALSE(t->reverse_endpoint.has_value());

  auto accepting = StreamContainer::create(stack, tunnel, 80, IncreaseId(42), TempSeq(78));
  accepting->accept(IncreaseId(9));
  auto a = accepting->syn_ack_session_data(Bytes{5});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->flags, 0x000C);
  EXPECT_EQ(a->syn_info->to_vport, 0);
  EXPECT_EQ(a->syn_info->from_session_id, IncreaseId(42));
  EXPECT_EQ(a->session_id, IncreaseId(9));
  EXPECT_EQ(a->to_session_id, IncreaseId(9));
  EXPECT_EQ(a->payload, Bytes{5});
  auto ack = accepting->ack_tcp_stream(Bytes{6});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->to_session_id, IncreaseId(9));
  EXPECT_EQ(ack->sequence, TempSeq(78));
  EXPECT_EQ(ack->result, 0);
}

TEST_F(Fixture, PackagesInAStateThatCannotTakeThemAreRefused) {
  auto stream = StreamContainer::create(stack, tunnel, 80, IncreaseId(41), TempSeq(77));
  stream->connect({}, params, [](ZarvyResult<void>) {});  // Builder way
  protocol::SessionData syn_pkg = syn(TempSeq(3), IncreaseId(9), 80);
  EXPECT_EQ(stream->on_session_data(syn_pkg).error().msg(), "syn session data on error state");
  protocol::SessionData data;
  data.session_id = IncreaseId(41);
  EXPECT_EQ(stream->on_session_data(data).value(), OnPackageResult::Handled) << "data while connecting is dropped";

  // A refused TcpAckConnection is answered with TcpAckAck result 1.
  protocol::TcpAckConnection ack{TempSeq(77), IncreaseId(41), 0, stack->local_device(), {}};
  auto r = stream->on_tcp_ack_connection(ack, nullptr);
  EXPECT_FALSE(r.has_value()) << "the builder refused it";
  ASSERT_EQ(stack->refused.size(), 1u);
  EXPECT_EQ(stack->refused[0].result, 1);
  EXPECT_EQ(stack->refused[0].sequence, TempSeq(77));

  auto accepting = StreamContainer::create(stack, tunnel, 80, IncreaseId(42), TempSeq(78));
  accepting->accept(IncreaseId(9));
  protocol::SessionData syn_ack = syn(TempSeq(3), IncreaseId(9), 0);
  syn_ack.flags |= protocol::SessionData::kAck;
  syn_ack.to_session_id = IncreaseId(42);
  EXPECT_EQ(accepting->on_session_data(syn_ack).error().msg(), "syn ack session data on error state");
  EXPECT_EQ(accepting->on_tcp_ack_connection(ack, nullptr).error().msg(),
            "tcp ack connection on error state");
  EXPECT_EQ(stack->refused.size(), 2u);
}

TEST(StreamConnectorTest, ReverseWayTextAndItsEndpoints) {
  auto stack = FakeStack::make();
  auto remote = testing::secp_device(2);
  auto g = stack->create_container(remote.device.desc);
  auto stream = StreamContainer::create(stack, g, 80, IncreaseId(1), TempSeq(1));
  using vesk_base::IpAddr;
  using vesk_base::Protocol;
  const Endpoint local(Protocol::Tcp, IpAddr::v4({10, 0, 0, 1}), 8000);
  auto tunnel = std::make_shared<EndpointTunnel>(local, Endpoint(Protocol::Tcp, IpAddr::v4({10, 0, 0, 2}), 0));
  auto [state, provider] = connector::from(stream, StreamConnectorSelector{StreamConnectorSelector::Tcp{7, DynamicTunnel(tunnel)}});
  ASSERT_TRUE(std::holds_alternative<connector::Reverse>(state)) << "remote port 0: the reverse way";
  const std::string text = provider->to_string();
  EXPECT_EQ(text, "ReverseProvider:{local\xEF\xBC\x9A" + local.to_string() + ", remote_timestamp:7}");

  auto reachable = std::make_shared<EndpointTunnel>(local, Endpoint(Protocol::Tcp, IpAddr::v4({10, 0, 0, 2}), 9000));
  auto [tcp_state, tcp_provider] =
      connector::from(stream, StreamConnectorSelector{StreamConnectorSelector::Tcp{7, DynamicTunnel(reachable)}});
  EXPECT_TRUE(std::holds_alternative<connector::Tcp>(tcp_state));

  const Endpoint outer(Protocol::Tcp, IpAddr::v4({1, 2, 3, 4}), 8000);
  const Endpoint other(Protocol::Tcp, IpAddr::v4({10, 0, 0, 9}), 8000);
  struct Case {
    std::vector<TcpListenerEndpoints> listeners;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {{{local, std::nullopt}}, {local}},                  // no outer: the local endpoint itself
      {{{other, std::nullopt}, {local, outer}}, {local, outer}},  // the first's candidate is local
      {{{other, outer}, {local, outer}}, {outer}},          // only the listener on local counts
      {{{other, local}}, {local}},                          // an outer equal to local counts
  };
  for (const auto& c : cases) EXPECT_EQ(connector::reverse_endpoints(c.listeners, local), c.want);
}

}  // namespace
}  // namespace vesk_wuq
