// The tunnel container over real UDP tunnels (writing into recorders), a controllable TCP-kind
// tunnel, fake builders and a manual clock: its state from the tunnels' reports, the default
// tunnel choice, queued sends, the connect watch and the refusals.
#include "vesk_wuq/tunnel/container.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/quiet_upper_layers.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using std::chrono::seconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;
using TS = TunnelState;

Endpoint udp_ep(uint8_t last, uint16_t port) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), port); }
Endpoint tcp_ep(uint8_t last, uint16_t port) { return Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, last}), port); }

// Keeps a copy of each box a UDP tunnel sends, in sending order, and ignores the destination and
// the encode context. A test can thus check what left through which local interface and in what
// order, but not to whom. Raw data is accepted without being kept.
struct Writer : udp::UdpPacketWriter {
  Endpoint ep;
  std::vector<protocol::PackageBox> boxes;
  explicit Writer(Endpoint e) : ep(e) {}
  Endpoint local() const override { return ep; }
  ZarvyResult<size_t> send_box_to(const protocol::PackageBoxEncodeContext&, const protocol::PackageBox& box,
                                  const Endpoint&) override {
    boxes.push_back(box);
    return size_t{1};
  }
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey&, MutByteSpan d, const Endpoint&) override { return d.size(); }
  std::string to_string() const override { return "Writer"; }
};

// A tunnel of the TCP kind whose state the test sets; it reports like a real one.
class TcpLike : public Tunnel {
 public:
  // Holds its owner strongly, and the container holds the tunnel in its entries, so the two keep
  // each other alive until `reset` or a move to Dead drops `owner_`.
  TcpLike(EndpointPair p, std::shared_ptr<TunnelOwner> o) : pair_(p), owner_(std::move(o)) {}
  std::string to_string() const override { return "TcpLike"; }
  const Endpoint& local() const override { return pair_.local; }
  const Endpoint& remote() const override { return pair_.remote; }
  TS state() const override { return state_; }
  ProxyType proxy() const override { return ProxyType::none(); }
  ZarvyResult<void> send_package(DynamicPackage) override { return {}; }
  size_t raw_data_header_len() const override { return 2; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan b) override { return b.size(); }
  void retain_keeper() override { ++retains; }
  void release_keeper() override { ++releases; }
  void mark_dead(TS) override {}
  // Silent, unlike `move_to`: the owner gets no report of this death. The container calls it on
  // tunnels it is giving up, and a test sees the result through `state()`.
  void reset() override {
    state_ = TS::dead();
    owner_.reset();  // a dead tunnel lets its owner go
  }
  size_t mtu() const override { return 1460; }
  // Plays the part of the network: sets the state first, then reports the change, so an owner that
  // asks the tunnel during the report already sees the new state. Once dead, the tunnel has no
  // owner and a further move reports nothing.
  void move_to(TS s) {
    TS from = state_;
    state_ = s;
    // On death the owner is moved out of the member into this local, which ends the tunnel's hold
    // on it and still keeps it alive through the report below. For other states it is copied and
    // the tunnel goes on holding it.
    auto owner = s.is_dead() ? std::move(owner_) : owner_;
    if (owner) owner->sync_tunnel_state(handle(), from, s);
  }
  // Counts of the container's retain and release calls; a tunnel that loses its place as default
  // shows up here as one release.
  int retains = 0, releases = 0;

 private:
  EndpointPair pair_;
  std::shared_ptr<TunnelOwner> owner_;
  TS state_ = TS::connecting();
};

// A builder that never finishes: its state stays Connecting and `wait_establish` drops the
// callback. A container that has one installed therefore moves on only through a tunnel's report,
// a connect timeout, a call or a reset.
struct FakeBuilder : TunnelBuilder {
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Handled;
  }
  TempSeq sequence() const override { return TempSeq(1); }
  TunnelBuilderState state() const override { return TunnelBuilderState::Connecting; }
  void wait_establish(EstablishCallback) override {}
  ZarvyResult<void> on_called(const protocol::SnCalled&, const protocol::PackageBox&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// The named-data layer's side: every run it is handed, as the first bytes of its frames.
struct RawRuns : RawDataHandler {
  // One entry for each hand-over, with the remote it came from. A frame handed over alone is
  // entered as a run of one, so both ways in can be compared in a single list.
  std::vector<std::pair<DeviceId, std::vector<uint8_t>>> runs;
  ZarvyResult<void> on_raw_data(const DeviceId& remote, ByteSpan data,
                                const DynamicTunnel&) override {
    runs.push_back({remote, {data[0]}});
    return {};
  }
  // Reads the first byte of each frame without a length check, so it relies on the container
  // keeping empty frames out of its runs.
  void on_raw_run(const DeviceId& remote, std::span<const ByteSpan> frames,
                  const DynamicTunnel&) override {
    std::vector<uint8_t> firsts;
    for (ByteSpan f : frames) firsts.push_back(f[0]);
    runs.push_back({remote, firsts});
  }
};

// Both the stack a container sees and its builder factory. Its builders are only counted, never
// run, so the container stays as its own logic left it until the test moves a tunnel or the clock.
struct Stack : vesk_wuq::testing::QuietUpperLayers, ConnectTunnelBuilderFactory {
  vesk_base::testing::ManualClock clock;
  TestDevice local = secp_device(2);
  // Built from `local`, as the cache below is from `clock`. Members are initialised in the order
  // of their declaration, so both sources have to stay above.
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  // Mutable because `device_cache()` is const yet hands out a reference through which the
  // container stores devices.
  mutable DeviceCache cache{DeviceCacheConfig{}, clock};
  std::map<Endpoint, std::shared_ptr<Writer>> interfaces;
  std::vector<Endpoint> own;
  int created = 0, built = 0;

  const DeviceId& local_id() const override { return local.id; }
  bool is_own_endpoint(const Endpoint& ep) const override { return std::find(own.begin(), own.end(), ep) != own.end(); }
  // Looks for exactly this endpoint, port included. The null for any other is what makes the
  // container refuse the tunnel with "udp interface not found".
  std::shared_ptr<udp::UdpPacketWriter> udp_interface(const Endpoint& l) const override {
    auto it = interfaces.find(l);
    return it == interfaces.end() ? nullptr : it->second;
  }
  ZarvyResult<DynamicTunnel> create_tcp_tunnel(const std::shared_ptr<TunnelContainer>& c,
                                               const EndpointPair& pair) override {
    // The container is passed on as the tunnel's owner, so `move_to` on the result reports
    // straight back to it.
    return DynamicTunnel(std::make_shared<TcpLike>(pair, c));
  }
  Device answer_device() const override { return local.device; }
  const Keystore& keystore() const override { return store; }
  DeviceCache& device_cache() const override { return cache; }
  // Alarms come from the manual clock, so a connect watch fires only when a test advances it, and
  // then on the test's own thread.
  vesk_base::AlarmFactory& alarms() const override { return const_cast<vesk_base::testing::ManualClock&>(clock); }
  ConnectTunnelBuilderFactory& builders() const override { return const_cast<Stack&>(*this); }
  std::shared_ptr<TunnelBuilder> create(const std::shared_ptr<TunnelContainer>&, const BuildTunnelParams&) override {
    ++created;
    return std::make_shared<FakeBuilder>();
  }
  // Counted apart from `create`, so a test can tell that a builder was not only made but also
  // started, and just once.
  void build(std::shared_ptr<TunnelBuilder>) override { ++built; }
  std::shared_ptr<TunnelBuilder> create_accept(const std::shared_ptr<TunnelContainer>&, TempSeq) override {
    return std::make_shared<FakeBuilder>();
  }
  void build_accept(std::shared_ptr<TunnelBuilder>, protocol::PackageBox, std::vector<DeviceId>) override {
    ++accepts_built;
  }
  int accepts_built = 0;
  // Null: a stack without a named-data layer.
  RawRuns* raw = nullptr;
  RawDataHandler* raw_data_handler() const override { return raw; }
};

// A container with its stack, fresh for each test or table case. The container holds the stack
// only weakly, so the `stack` member here is what keeps it alive.
struct Fixture {
  std::shared_ptr<Stack> stack = std::make_shared<Stack>();
  TestDevice remote = secp_device(1);
  std::shared_ptr<TunnelContainer> c;
  MixAesKey key{AesKey::random(), AesKey::random()};
  Fixture() {
    for (uint8_t i : {1, 3}) stack->interfaces[udp_ep(i, 1000)] = std::make_shared<Writer>(udp_ep(i, 1000));
    stack->own = {udp_ep(1, 1000), udp_ep(3, 1000)};
    c = TunnelContainer::create(stack, remote.device.desc, TunnelContainerConfig{});
  }
  // Gets the tunnel through the container, so it is entered there and its reports count. Asking
  // twice for the same pair gives the same tunnel. A new one becomes Active only when the test
  // calls `active` on it.
  std::shared_ptr<udp::Tunnel> udp(uint8_t local, uint16_t remote_port) {
    auto r = c->create_tunnel(EndpointPair(udp_ep(local, 1000), udp_ep(2, remote_port)), ProxyType::none());
    EXPECT_TRUE(r.has_value());
    return r->first.as<udp::Tunnel>();
  }
  // The local port is 0, so the remote port alone tells two of these pairs apart: `tcp(2000)` and
  // `tcp(0)` are different tunnels.
  std::shared_ptr<TcpLike> tcp(uint16_t remote_port) {
    auto r = c->create_tunnel(EndpointPair(tcp_ep(1, 0), tcp_ep(2, remote_port)), ProxyType::none());
    EXPECT_TRUE(r.has_value());
    return r->first.as<TcpLike>();
  }
  // Tunnels hold their container until they die: the container's reset breaks the circle.
  ~Fixture() { c->reset(); }
  BuildTunnelParams params() const { return BuildTunnelParams{remote.device.desc, std::nullopt, std::nullopt}; }
  // Throws for a host other than 1 or 3, as there is no interface to find.
  Writer& writer(uint8_t local) { return *stack->interfaces.at(udp_ep(local, 1000)); }
};

TEST(TunnelContainerTest, QueuedSendsStartOneBuilderAndLeaveInOrderOnActive) {
  Fixture f;
  // A key is put in before the first send so that its removal can be seen; without it the check
  // after the sends would hold even if nothing had been dropped.
  f.stack->store.add_key(MixAesKey{AesKey::random(), AesKey::random()}, f.remote.id);  // received earlier
  ASSERT_TRUE(f.stack->store.get_key_by_remote(f.remote.id, false).has_value());
  std::optional<TS> woken;
  f.c->wait_active([&](TS s) { woken = s; });
  // The first send finds no builder, drops the key and starts one. The second finds that builder
  // running and only joins the queue, hence one `create` and one `build` for two packages.
  ASSERT_TRUE(f.c->build_send(PingTunnel{1, 0, 0}, f.params(), false).has_value());
  ASSERT_TRUE(f.c->build_send(PingTunnel{2, 0, 0}, f.params(), false).has_value());
  EXPECT_EQ(f.stack->created, 1);
  EXPECT_EQ(f.stack->built, 1);
  EXPECT_EQ(f.c->build_kind(), TunnelBuildKind::ConnectTunnel);
  EXPECT_FALSE(f.stack->store.get_key_by_remote(f.remote.id, false).has_value()) << "a new attempt greets with a new key";
  auto t = f.udp(1, 2000);
  // This one call does all the rest before it returns: the tunnel reports Active, the container
  // takes 77 as the remote's timestamp, wakes the waiter, retains the tunnel and sends the queue.
  // The checks below therefore need no waiting.
  ASSERT_TRUE(t->active(f.key, false, 77).has_value());
  EXPECT_EQ(f.c->state(), TS::active(77));
  EXPECT_EQ(woken, TS::active(77));
  EXPECT_EQ(f.c->build_kind(), TunnelBuildKind::Idle);
  ASSERT_EQ(f.writer(1).boxes.size(), 2u);
  EXPECT_EQ(f.writer(1).boxes[0].packages[0].as<PingTunnel>().package_id, 1u);
  EXPECT_EQ(f.writer(1).boxes[1].packages[0].as<PingTunnel>().package_id, 2u);
  EXPECT_EQ(t->keeper_count(), 1) << "the default is retained";
  // Active: sent at once, no builder.
  ASSERT_TRUE(f.c->build_send(PingTunnel{3, 0, 0}, f.params(), false).has_value());
  // Two boxes from the queue and one sent directly make three; the count of builders stays at one.
  EXPECT_EQ(f.writer(1).boxes.size(), 3u);
  EXPECT_EQ(f.stack->created, 1);
}

TEST(TunnelContainerTest, DefaultTunnelChoice) {
  Fixture f;
  auto tcp = f.tcp(2000);
  // All tunnels first report timestamp 5, the same start of the remote, so up to the step with 9
  // the choice rests on the kind of tunnel and on who came first.
  tcp->move_to(TS::active(5));
  EXPECT_TRUE(f.c->default_tunnel()->ptr_eq(tcp->handle()));
  auto u1 = f.udp(1, 2000);
  auto u3 = f.udp(3, 2000);
  ASSERT_TRUE(u1->active(f.key, false, 5).has_value());
  EXPECT_TRUE(f.c->default_tunnel()->ptr_eq(u1->handle())) << "UDP replaces a TCP default";
  // The replaced default is released, not reset: it stays in the container and dies only with the
  // newer start further down.
  EXPECT_EQ(tcp->releases, 1);
  ASSERT_TRUE(u3->active(f.key, false, 5).has_value());
  EXPECT_TRUE(f.c->default_tunnel()->ptr_eq(u1->handle())) << "between equals the first stays";
  auto tcp_accepted = f.tcp(0);
  tcp_accepted->move_to(TS::active(5));
  EXPECT_TRUE(f.c->default_tunnel()->ptr_eq(u1->handle())) << "TCP never replaces a UDP default";
  // A newer start of the remote: its tunnel becomes default, older ones are reset.
  ASSERT_TRUE(u3->active(f.key, false, 9).has_value());
  EXPECT_EQ(f.c->state(), TS::active(9));
  EXPECT_TRUE(f.c->default_tunnel()->ptr_eq(u3->handle()));
  EXPECT_TRUE(u1->state().is_dead());
  EXPECT_TRUE(tcp->state().is_dead());
  // Four tunnels were held: two TCP and two UDP. The three still at 5 are taken out and `u3` at 9
  // is left.
  EXPECT_EQ(f.c->tunnel_count(), 1u);
}

TEST(TunnelContainerTest, TunnelOfTheCurrentStartDyingKillsTheContainer) {
  Fixture f;
  auto u = f.udp(1, 2000);
  auto tcp = f.tcp(2000);
  ASSERT_TRUE(u->active(f.key, false, 5).has_value());
  tcp->move_to(TS::active(5));
  // The dying tunnel carried 5, the very timestamp the container is Active with, so its death
  // counts as the loss of the remote's current start. The container goes Dead and takes the
  // healthy UDP default with it.
  tcp->move_to(TS::dead());  // not the default, same remote timestamp
  EXPECT_EQ(f.c->state(), TS::dead());
  EXPECT_TRUE(u->state().is_dead());
  EXPECT_EQ(f.c->tunnel_count(), 0u);
  auto err = f.c->default_tunnel();
  EXPECT_EQ(err.error().msg(), "tunnel's dead");
  // Dead, a tunnel reporting Active brings it back; a tunnel it does not hold is reset.
  auto u2 = f.udp(3, 2000);
  ASSERT_TRUE(u2->active(f.key, false, 6).has_value());
  EXPECT_EQ(f.c->state(), TS::active(6));
  // Made directly instead of through `create_tunnel`, so the container is its owner but has no
  // entry for its pair. The report below carries the current timestamp 6 and is still turned away,
  // since the entry is what counts.
  auto stray = udp::Tunnel::create(f.c, f.c, f.stack->interfaces.at(udp_ep(1, 1000)), udp_ep(2, 3000),
                                   ProxyType::none(), f.stack->clock);
  ASSERT_TRUE(stray->active(f.key, false, 6).has_value());
  EXPECT_TRUE(stray->state().is_dead());
  EXPECT_EQ(f.c->state(), TS::active(6));
}

TEST(TunnelContainerTest, ConnectWatchKillsAStillConnectingContainerOnce) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  Fixture f;
  std::optional<TS> woken;
  f.c->wait_active([&](TS s) { woken = s; });
  ASSERT_TRUE(f.c->build_send(PingTunnel{}, f.params(), false).has_value());
  // The send above already armed a watch at the same clock time, so both come due together. The
  // first finds the container Connecting and kills it; the second finds it Dead and must do
  // nothing, which the single log line shows.
  f.c->sync_connecting();  // a second watch
  // The default timeout lies above four seconds and at most at five: at 4 the container still
  // connects, at 4 + 1 it is Dead. A changed default would need new steps here.
  f.stack->clock.advance(seconds(4));
  EXPECT_TRUE(f.c->state().is_connecting());
  f.stack->clock.advance(seconds(1));
  EXPECT_EQ(f.c->state(), TS::dead());
  EXPECT_EQ(woken, TS::dead());
  auto lines = capture.sink().messages(vesk_base::log::Level::Info, "vesk_wuq::tunnel::container");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), f.c->to_string() + " dead for connect timeout"), 1);
  // A container Active in time is left alone.
  Fixture g;
  ASSERT_TRUE(g.c->build_send(PingTunnel{}, g.params(), false).has_value());
  g.stack->clock.advance(seconds(4));
  ASSERT_TRUE(g.udp(1, 2000)->active(g.key, false, 5).has_value());
  // Now at 4 + 2 = 6 seconds, past the point where the watch came due. It found the container
  // Active and left it so.
  g.stack->clock.advance(seconds(2));
  EXPECT_EQ(g.c->state(), TS::active(5));
}

TEST(TunnelContainerTest, RefusalsAsATable) {
  Fixture f;
  struct Case {
    const char* what;
    std::function<ZarvyResult<void>()> call;
    ZarvyErrorCode code;
    const char* msg;
  };
  // The pair is captured by value because the returned call runs later, from the table loop, when
  // the parameter of this lambda is long gone.
  auto create = [&](EndpointPair p) {
    return [&f, p]() -> ZarvyResult<void> {
      VESK_TRY(f.c->create_tunnel(p, ProxyType::none()));
      return {};
    };
  };
  // These run on a container that has never been Active. The `mark_dead` case passes the current
  // `last_update`, so it gets past the "tunnel has updated" check and is refused for the state
  // itself.
  Case connecting[] = {
      {"create to self", create(EndpointPair(udp_ep(1, 1000), udp_ep(3, 1000))), ZarvyErrorCode::InvalidInput,
       "remote is self"},
      {"create on no interface", create(EndpointPair(udp_ep(9, 1000), udp_ep(2, 1))), ZarvyErrorCode::NotFound,
       "udp interface not found"},
      {"default while connecting", [&]() -> ZarvyResult<void> { VESK_TRY(f.c->default_tunnel()); return {}; },
       ZarvyErrorCode::NotFound, "no default tunnel"},
      {"mark_dead while connecting", [&] { return f.c->mark_dead(0, f.c->last_update()); },
       ZarvyErrorCode::ErrorState, "tunnel's connecting"},
  };
  for (const auto& c : connecting) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().msg(), c.msg) << c.what;
  }
  // The flag tells a new tunnel from a stored one: true on the first request, false on the second,
  // with the same tunnel both times.
  auto again = f.c->create_tunnel(EndpointPair(udp_ep(1, 1000), udp_ep(2, 7)), ProxyType::none());
  auto same = f.c->create_tunnel(EndpointPair(udp_ep(1, 1000), udp_ep(2, 7)), ProxyType::none());
  EXPECT_TRUE(again->second);
  EXPECT_FALSE(same->second);
  EXPECT_TRUE(again->first.ptr_eq(same->first));

  // mark_dead of an Active container.
  auto u = f.udp(1, 2000);
  ASSERT_TRUE(u->active(f.key, false, 5).has_value());
  // Read after the tunnel became Active, since that change sets the value a caller of `mark_dead`
  // must have seen.
  uint64_t lu = f.c->last_update();
  struct Mark {
    uint64_t rts, lu;
    const char* msg;
  } marks[] = {{5, lu - 1, "tunnel has updated"}, {4, lu, "tunnel's active"}, {5, lu, nullptr}};
  // The order matters. The first row has an outdated `last_update`, the second the right one but
  // timestamp 4 against 5; both must leave the container Active for the third, which matches on
  // both and ends it.
  for (const auto& m : marks) {
    auto r = f.c->mark_dead(m.rts, m.lu);
    if (m.msg) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg(), m.msg);
      EXPECT_TRUE(f.c->state().is_active());
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  EXPECT_EQ(f.c->state(), TS::dead());
  EXPECT_TRUE(u->state().is_dead());
  // Reads `last_update` anew, because dying was a change too; with the old value the answer could
  // be "tunnel has updated" instead.
  EXPECT_EQ(f.c->mark_dead(5, f.c->last_update()).error().msg(), "tunnel's dead");

  Fixture g;  // a TCP default is not given up by a stream
  auto tcp = g.tcp(2000);
  tcp->move_to(TS::active(5));
  // Timestamp and `last_update` both match here, so the kind of the default tunnel is the only
  // ground left for the refusal.
  EXPECT_EQ(g.c->mark_dead(5, g.c->last_update()).error().msg(), "default tcp tunnel");
}

TEST(TunnelContainerTest, HandshakeOverUdpCachesOnlyTheRemotesOwnSignedDevice) {
  Fixture f;
  Device signed_remote = f.remote.device;
  // The device is signed with the remote's own signer before it goes into the SynTunnel; the cache
  // check below depends on it.
  ASSERT_TRUE(vesk_base::sign_and_set_named_object(*f.remote.signer, signed_remote,
                                                   vesk_base::SignatureSource::ref_index(0)));
  protocol::PackageBox b(f.remote.id, f.key);
  b.push(protocol::SynTunnel{0, 0, f.stack->local.id, TempSeq(3), signed_remote, 0});
  udp::UdpPackageBox box{b, f.stack->interfaces.at(udp_ep(1, 1000)), udp_ep(2, 4000)};
  ASSERT_TRUE(f.c->on_udp_package_box(box).has_value());
  EXPECT_EQ(f.c->tunnel_count(), 1u);
  EXPECT_TRUE(f.c->state().is_active());
  EXPECT_TRUE(f.stack->cache.get_inner(f.remote.id).has_value());
  // The answer leaves through the interface the box came in on, and it is the only box sent.
  ASSERT_EQ(f.writer(1).boxes.size(), 1u);
  EXPECT_EQ(f.writer(1).boxes[0].packages[0].cmd_code(), PackageCmdCode::AckTunnel);
  // The next box of the same pair reuses the tunnel.
  protocol::PackageBox ping(f.remote.id, f.key);
  ping.push(PingTunnel{4, 0, 0});
  ASSERT_TRUE(f.c->on_udp_package_box(udp::UdpPackageBox{ping, box.interface, box.from}).has_value());
  EXPECT_EQ(f.c->tunnel_count(), 1u);
}

// A tunnel call by the container's state: who answers it, and what the container becomes.
TEST(TunnelContainerTest, TunnelCallByState) {
  // The state the container is brought to before the call under test; the expected builder kind
  // and activity in each row are those after it.
  enum class Before { ConnectingIdle, ConnectBuilder, AcceptBuilder, ActiveOlder, ActiveSame, Dead };
  struct Case {
    const char* name;
    Before before;
    TunnelBuildKind kind_after;
    int accepts_built, connect_calls;
    bool active_after;
  } cases[] = {
      {"connecting, no builder", Before::ConnectingIdle, TunnelBuildKind::AcceptTunnel, 1, 0, false},
      {"connect builder takes it", Before::ConnectBuilder, TunnelBuildKind::ConnectTunnel, 0, 1, false},
      {"accept builder: another builder exists", Before::AcceptBuilder, TunnelBuildKind::AcceptTunnel, 1, 0, false},
      {"active from an older start of the caller", Before::ActiveOlder, TunnelBuildKind::AcceptTunnel, 1, 0, false},
      {"active from the same start: refused", Before::ActiveSame, TunnelBuildKind::Idle, 0, 0, true},
      {"dead", Before::Dead, TunnelBuildKind::AcceptTunnel, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so the builder counters start from zero and no state is carried
    // over.
    Fixture f;
    // The caller's start is judged by the update time of its device, so the rows for an Active
    // container are set up relative to this value.
    const uint64_t ts = f.remote.device.body->update_time;
    protocol::PackageBox box(f.stack->local.id, f.key);
    box.push(protocol::SynTunnel{0, 0, f.stack->local.id, TempSeq(9), f.remote.device, 0});
    // The lists in the call are empty, so there are no reverse endpoints to connect to and the
    // call has to be settled by a builder or refused.
    protocol::SnCalled called{TempSeq(3), f.remote.id, f.stack->local.id, {}, {}, f.remote.device, TempSeq(3), 0, {}};
    std::shared_ptr<udp::Tunnel> t;
    switch (c.before) {
      case Before::ConnectingIdle: break;
      case Before::ConnectBuilder: ASSERT_TRUE(f.c->build_send(PingTunnel{1, 0, 0}, f.params(), false)); break;
      // The first call installs the accept builder; the same call made again after the switch then
      // meets "another builder exists".
      case Before::AcceptBuilder: ASSERT_TRUE(f.c->on_called(called, box)); break;
      case Before::ActiveOlder:
      case Before::ActiveSame:
        t = f.udp(1, 2000);
        // With `ts - 1` the call is newer than the Active state and restarts the container; with
        // `ts` it is from the same start and is refused.
        ASSERT_TRUE(t->active(f.key, false, c.before == Before::ActiveOlder ? ts - 1 : ts));
        break;
      case Before::Dead: f.c->reset(); break;
    }
    const int accepts_before = c.before == Before::AcceptBuilder ? 1 : 0;
    ASSERT_TRUE(f.c->on_called(called, box).has_value()) << "a refused call still succeeds";
    EXPECT_EQ(f.c->build_kind(), c.kind_after);
    // For the accept builder row both values are 1: the setup call built one and the refused
    // second call must not add another.
    EXPECT_EQ(f.stack->accepts_built, std::max(c.accepts_built, accepts_before));
    if (c.before == Before::ConnectBuilder) {
      // The one builder is that of the queued send; the call went to it rather than causing a
      // second.
      EXPECT_EQ(f.stack->created, 1);
    }
    EXPECT_EQ(f.c->state().is_active(), c.active_after);
    if (c.before == Before::ActiveOlder) {
      EXPECT_EQ(f.c->tunnel_count(), 0u) << "the caller started anew: every tunnel reset";
    }
  }
}

TEST(TunnelContainerTest, UnicastEndpointsFromTheNetwork) {
  auto v4 = [](std::array<uint8_t, 4> ip, uint16_t port) { return Endpoint(Protocol::Udp, IpAddr::v4(ip), port); };
  // Sets only the first and last byte, which is enough for each kind needed: (0x20, 1) is 2000::1,
  // (0, 1) the loopback ::1, (0, 0) the unspecified address and (0xFF, 1) the multicast ff00::1.
  auto v6 = [](uint8_t first, uint8_t last, uint16_t port) {
    std::array<uint8_t, 16> a{};
    a[0] = first;
    a[15] = last;
    return Endpoint(Protocol::Tcp, IpAddr::v6(a), port);
  };
  struct Case {
    Endpoint ep;
    bool unicast;
  } cases[] = {
      {v4({127, 0, 0, 1}, 80), true},   {v4({10, 1, 2, 3}, 1), true},      {v4({0, 0, 0, 0}, 80), false},
      {v4({224, 0, 0, 1}, 80), false},  {v4({239, 9, 9, 9}, 80), false},   {v4({255, 255, 255, 255}, 80), false},
      {v4({127, 0, 0, 1}, 0), false},   {v6(0x20, 1, 443), true},          {v6(0, 1, 443), true},
      {v6(0, 0, 443), false},           {v6(0xFF, 1, 443), false},
  };
  // Loopback passes in both IP versions, and port 0 fails even on a good address. The result does
  // not hang on the protocol: the IPv4 rows are UDP, the IPv6 rows TCP.
  for (const Case& c : cases) EXPECT_EQ(unicast_endpoint(c.ep), c.unicast) << c.ep.to_string();
}

TEST(TunnelContainerTest, NamedDataFramesGoStraightToTheHandlerInRunsSplitByOtherFrames) {
  Fixture f;
  auto t = DynamicTunnel(f.udp(1, 2000));
  // Without a named-data layer the frames are dropped, not refused.
  const Bytes piece{static_cast<uint8_t>(PackageCmdCode::PieceData), 1};
  EXPECT_TRUE(f.c->on_raw_data(piece, t).has_value());

  RawRuns raw;
  // The stack only points at the recorder, which stays owned by the test. The container asks for
  // the handler as frames arrive, so setting it after the container was created is enough.
  f.stack->raw = &raw;
  const uint8_t data = static_cast<uint8_t>(PackageCmdCode::PieceData);
  const uint8_t control = static_cast<uint8_t>(PackageCmdCode::PieceControl);
  const uint8_t estimate = static_cast<uint8_t>(PackageCmdCode::ChannelEstimate);
  // A byte that names no package and an empty frame end a run; each is refused alone.
  const Bytes a{data, 1}, b{control, 2}, bad{0xEE}, c{estimate, 3}, empty{}, d{data, 4};
  // Traced through: `a` and `b` go on together, `bad` ends that run, `c` goes alone, `empty` ends
  // it again and `d` goes alone. That makes three hand-overs for four good frames.
  const std::vector<ByteSpan> frames{a, b, bad, c, empty, d};
  f.c->on_raw_run(frames, t);
  EXPECT_TRUE(f.c->on_raw_data(b, t).has_value());
  // Frame by frame the caller gets the error, whereas `on_raw_run` returns nothing and just goes
  // on with the next frame.
  EXPECT_FALSE(f.c->on_raw_data(bad, t).has_value());

  using Run = std::pair<DeviceId, std::vector<uint8_t>>;
  // The fourth entry is the single `b` sent after the run; the refused frames leave no entry at
  // all.
  const std::vector<Run> want{{f.remote.id, {data, control}}, {f.remote.id, {estimate}},
                              {f.remote.id, {data}}, {f.remote.id, {control}}};
  EXPECT_EQ(raw.runs, want);
}

}  // namespace
}  // namespace vesk_wuq
