// The UDP tunnel driven by events and a manual clock: the handshake from either side, keys
// taken over, signs of life, keep-alive pings and the two time-outs, and the ways it dies.
#include "vesk_wuq/tunnel/udp.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/udp_tunnel_fakes.h"

namespace vesk_wuq::udp {
namespace {

using protocol::AckTunnel;
using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::PingTunnelResp;
using protocol::SynTunnel;
using std::chrono::seconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;
using TS = vesk_wuq::TunnelState;

using Writer = vesk_wuq::testing::RecordingUdpWriter;
using Container = vesk_wuq::testing::RecordingUdpContainer;

// Wires a tunnel under test to recording fakes. One Container serves as both the tunnel's
// container link and its owner, so packages handed over and state changes reported land in one
// object and their order can be compared. The clock is also the tunnel's alarm factory; it is
// declared first and so destroyed last, because the tunnel keeps a reference to it and owns alarms
// made from it.
struct Fixture {
  vesk_base::testing::ManualClock clock;
  TestDevice remote = secp_device(1);
  std::shared_ptr<Container> container = std::make_shared<Container>(remote.id);
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();
  MixAesKey key{AesKey::random(), AesKey::random()};
  std::shared_ptr<Tunnel> tunnel;
  // Must equal the update time in the body of `secp_device(1)`, since that is the timestamp a
  // handshake from the remote activates with; `make_active` asserts the match.
  uint64_t remote_time = 13000000000000001ULL;  // the test device's body update time

  explicit Fixture(ProxyType proxy = ProxyType::none()) {
    tunnel = Tunnel::create(container, container, writer, Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 2}), 2000),
                            proxy, clock);
  }
  // A box as if received from the remote, under the fixture's key unless `k` is given. It names no
  // real interface or endpoint, so answers seen in `writer` went out through the writer the tunnel
  // was created with.
  UdpPackageBox box(std::vector<DynamicPackage> packages, std::optional<MixAesKey> k = std::nullopt) {
    PackageBox b(remote.id, k ? *k : key);
    b.packages = std::move(packages);
    return UdpPackageBox{std::move(b), nullptr, Endpoint()};
  }
  // A handshake from the remote to the local device. Without `update_time` it carries the device's
  // own, which is `remote_time`; passing another value lets a test play an older or newer remote.
  SynTunnel syn(uint32_t seq = 42, std::optional<uint64_t> update_time = std::nullopt) {
    SynTunnel s{0, 0, container->local.id, TempSeq(seq), remote.device, 0};
    if (update_time) s.from_device_desc.body->update_time = *update_time;
    return s;
  }
  // Activates through a real SynTunnel, then clears the recorders so that a test sees just what
  // happens afterwards. A failed ASSERT in here returns from this helper, not from the calling
  // test.
  void make_active() {
    ASSERT_TRUE(tunnel->on_udp_package_box(box({syn()})).has_value());
    ASSERT_EQ(tunnel->state(), TS::active(remote_time));
    writer->boxes.clear();
    container->reports.clear();
    container->handed.clear();
    container->handed_at_report.clear();
  }
  // The manual clock's time in the unit of `last_active` and `send_time`. It moves when a test
  // advances it, so exact equality with the tunnel's values can be expected.
  uint64_t zarvy_now() const { return vesk_base::system_time_to_zarvy_time(clock.system_now()); }
};

TEST(UdpTunnelTest, SynTunnelActivatesAnswersAndReports) {
  Fixture f;
  std::optional<TS> woken;
  // Registered while Connecting, so the callback is held until the state changes; an already
  // Active tunnel would run it at once.
  f.tunnel->wait_active([&](TS s) { woken = s; });
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({f.syn(42)})).has_value());
  EXPECT_EQ(f.tunnel->state(), TS::active(f.remote_time));
  EXPECT_EQ(woken, TS::active(f.remote_time));
  ASSERT_EQ(f.writer->boxes.size(), 1u);
  const auto& answer = f.writer->boxes[0].box;
  EXPECT_EQ(answer.key, f.key);
  EXPECT_EQ(answer.remote, f.remote.id);
  ASSERT_EQ(f.writer->codes(0), (std::vector{PackageCmdCode::AckTunnel}));
  const auto& ack = answer.packages[0].as<AckTunnel>();
  // The answer echoes the sequence of the SynTunnel, 42, which is how the remote matches it to its
  // request.
  EXPECT_EQ(ack.sequence, TempSeq(42));
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(ack.mtu, 1472);
  EXPECT_EQ(ack.send_time, 0u);
  EXPECT_EQ(f.container->handed, (std::vector{PackageCmdCode::SynTunnel}));
  EXPECT_EQ(f.container->reports, (std::vector{std::pair{TS::connecting(), TS::active(f.remote_time)}}));
  // The device came before the activation that sends what was queued for it.
  EXPECT_EQ(f.container->handed_at_report, (std::vector<size_t>{1}));
  EXPECT_EQ(f.tunnel->last_active(), f.zarvy_now());

  // Older, equal and newer timestamps: answered each time; only a newer one moves and reports.
  struct Case {
    // `t` is the timestamp sent, `expect` the one held afterwards, and `reports` the running
    // total, which starts at 1 from the first activation. With `remote_time` + 5 the state moves
    // and the total becomes 2.
    uint64_t t;
    uint64_t expect;
    size_t reports;
  } cases[] = {{f.remote_time - 1, f.remote_time, 1}, {f.remote_time, f.remote_time, 1},
               {f.remote_time + 5, f.remote_time + 5, 2}};
  for (const auto& c : cases) {
    // Time moves before each box, so the `last_active` check below proves that this box refreshed
    // it, even when its timestamp is too old to change the state.
    f.clock.advance(seconds(1));
    ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({f.syn(43, c.t)})).has_value());
    EXPECT_EQ(f.tunnel->state(), TS::active(c.expect));
    EXPECT_EQ(f.container->reports.size(), c.reports);
    EXPECT_EQ(f.tunnel->last_active(), f.zarvy_now());
  }
  // One answer to the first handshake plus three for the cases: a remote that repeats its
  // SynTunnel may have missed the answer, so a stale timestamp still gets one.
  EXPECT_EQ(f.writer->boxes.size(), 4u);
  EXPECT_EQ(f.container->reports.back(), (std::pair{TS::active(f.remote_time), TS::active(f.remote_time + 5)}));
}

// The remote's AckTunnel is the reply to a handshake started on this side. It brings the remote's
// device and so the timestamp, which is enough to turn Active; answering it would only be noise on
// the wire.
TEST(UdpTunnelTest, AckTunnelActivatesWithoutAnswer) {
  Fixture f;
  AckTunnel ack{0, 0, TempSeq(9), 0, 0, 1472, f.remote.device};
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({ack})).has_value());
  EXPECT_EQ(f.tunnel->state(), TS::active(f.remote_time));
  EXPECT_TRUE(f.writer->boxes.empty());
  EXPECT_EQ(f.container->handed, (std::vector{PackageCmdCode::AckTunnel}));
  EXPECT_EQ(f.container->handed_at_report, (std::vector<size_t>{1}));
}

TEST(UdpTunnelTest, HandshakeFromAnotherDeviceOrWithoutBodyIsRefused) {
  Fixture f;
  SynTunnel other = f.syn();
  // The box still names device 1 as its remote while the description inside is device 7. Holding
  // the key of the box does not entitle a peer to introduce another device.
  other.from_device_desc = secp_device(7).device;  // a keyed peer speaking for someone else
  SynTunnel bodiless = f.syn();
  // The timestamp lives in the body, so without one there is nothing to activate with.
  bodiless.from_device_desc.body.reset();
  AckTunnel ack_other{0, 0, TempSeq(9), 0, 0, 1472, secp_device(7).device};
  protocol::TcpSynConnection tcp_other{TempSeq(1), 0, 0, IncreaseId(1), f.container->local.id,
                                       secp_device(7).device, std::nullopt, {}};
  std::vector<DynamicPackage> cases[] = {{other}, {bodiless}, {ack_other}};
  for (auto& c : cases) {
    auto r = f.tunnel->on_udp_package_box(f.box(c));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidInput);
  }
  EXPECT_TRUE(f.tunnel->state().is_connecting());
  EXPECT_TRUE(f.writer->boxes.empty());
  // A correct handshake still works after three refused ones: they neither kill the tunnel nor
  // leave it half activated. The TCP package is then tried on an Active tunnel, so its refusal is
  // due to the device and not to the state.
  f.make_active();
  auto r = f.tunnel->on_udp_package_box(f.box({tcp_other}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidInput);
  EXPECT_TRUE(f.container->handed.empty());
}

TEST(UdpTunnelTest, ExchangeBoxReplacesTheKeyOfAnActiveTunnel) {
  Fixture f;
  f.make_active();
  MixAesKey fresh{AesKey::random(), AesKey::random()};
  // The Exchange is what permits the key change. The SynTunnel beside it repeats the held
  // timestamp, so the key is replaced although the state does not move.
  protocol::Exchange ex = protocol::Exchange::from(f.syn(), {}, fresh.mix_key);
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({ex, f.syn(44)}, fresh)).has_value());
  EXPECT_EQ(f.container->handed, (std::vector{PackageCmdCode::SynTunnel})) << "the Exchange is not dispatched";
  // The answer already uses the new key, so the key has to be taken over before the handshake is
  // answered.
  ASSERT_EQ(f.writer->boxes.size(), 1u);
  EXPECT_EQ(f.writer->boxes[0].box.key, fresh);
  // Later sends use the new key.
  ASSERT_TRUE(f.tunnel->send_package(PingTunnel{1, 2, 0}).has_value());
  EXPECT_EQ(f.writer->boxes.back().box.key, fresh);
  // A later box without an Exchange under yet another key does not change it.
  MixAesKey other{AesKey::random(), AesKey::random()};
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({PingTunnelResp{1, 2, 0}}, other)).has_value());
  ASSERT_TRUE(f.tunnel->send_package(PingTunnel{1, 2, 0}).has_value());
  EXPECT_EQ(f.writer->boxes.back().box.key, fresh);
}

TEST(UdpTunnelTest, SignsOfLifeOnConnectingAndActiveTunnels) {
  struct Case {
    const char* name;
    DynamicPackage package;
  } cases[] = {{"AckAckTunnel", protocol::AckAckTunnel{TempSeq(1)}},
               {"PingTunnelResp", PingTunnelResp{1, 2, 0}},
               {"PingTunnel", PingTunnel{7, 2, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // While Connecting these packages succeed but count for nothing: they carry no remote
    // timestamp, so they cannot activate the tunnel, and `last_active` stays 0.
    auto r = f.tunnel->on_udp_package_box(f.box({c.package}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(f.tunnel->state().is_connecting());
    EXPECT_EQ(f.tunnel->last_active(), 0u);
    EXPECT_TRUE(f.writer->boxes.empty()) << "no answer while Connecting";
    f.make_active();
    // Three seconds separate this box from the handshake, whose own `last_active` would otherwise
    // satisfy the check.
    f.clock.advance(seconds(3));
    ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({c.package})).has_value());
    EXPECT_EQ(f.tunnel->last_active(), f.zarvy_now());
    if (c.package.cmd_code() == PackageCmdCode::PingTunnel) {
      ASSERT_EQ(f.writer->boxes.size(), 1u);
      const auto& resp = f.writer->boxes[0].box.packages.at(0).as<PingTunnelResp>();
      // The response names the ping it answers by package id, here 7, and is stamped with the
      // local time.
      EXPECT_EQ(resp.ack_package_id, 7u);
      EXPECT_EQ(resp.send_time, f.zarvy_now());
    } else {
      EXPECT_TRUE(f.writer->boxes.empty());
    }
  }
}

TEST(UdpTunnelTest, OtherPackagesGoToTheContainerOnlyOnceActive) {
  Fixture f;
  protocol::Datagram dg;
  protocol::SessionData sd;
  // The device has to be the remote's own, or the package is refused with InvalidInput before it
  // reaches the container.
  protocol::TcpSynConnection ts{TempSeq(1), 0, 0, IncreaseId(1), f.container->local.id, f.remote.device,
                                std::nullopt, {}};
  f.make_active();
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({dg, sd, ts})).has_value());
  // One box may hold several packages; they are handed over in the order they have in the box.
  EXPECT_EQ(f.container->handed, (std::vector{PackageCmdCode::Datagram, PackageCmdCode::SessionData,
                                              PackageCmdCode::TcpSynConnection}));
}

TEST(UdpTunnelTest, SendsByState) {
  Fixture f(ProxyType::active(secp_device(5).id));
  // Longer than the 8 bytes of `kRawDataHeaderLen` at the front, so 12 bytes of payload remain.
  Bytes raw(20, 3);
  PackageBox any(f.remote.id, f.key);
  // The expected error message of each way to send; an empty string means that the send succeeds.
  struct Expect {
    const char* package;
    const char* raw;
    const char* box;
  };
  auto check = [&](const Expect& e) {
    auto p = f.tunnel->send_package(PingTunnel{});
    auto r = f.tunnel->send_raw_data(raw);
    auto b = f.tunnel->send_box(any);
    EXPECT_EQ(p ? "" : p.error().msg(), e.package);
    EXPECT_EQ(r ? "" : r.error().msg(), e.raw);
    EXPECT_EQ(b ? "" : b.error().msg(), e.box);
  };
  // While Connecting just `send_box` works, because the handshake itself has to leave before there
  // is an Active state with a key to send under.
  check({"send packages on tunnel not active", "tunnel not active", ""});
  EXPECT_TRUE(f.writer->boxes.back().ignore_exchange) << "through a proxy the key goes apart";
  f.make_active();
  check({"", "", ""});
  // A single raw send is recorded although `check` has run twice: the refused one in Connecting
  // never reached the writer.
  ASSERT_EQ(f.writer->raws.size(), 1u);
  EXPECT_EQ(f.writer->raws[0].second, f.key);
  // Exactly the header's length leaves no payload, so it is refused even on an Active tunnel.
  Bytes header_only(8, 0);
  EXPECT_EQ(f.tunnel->send_raw_data(header_only).error().code(), ZarvyErrorCode::InvalidParam);
  f.tunnel->reset();
  // Once Dead, `send_package` keeps the message it gives while Connecting, whereas the other two
  // tell death apart. Callers that match on the text depend on this.
  check({"send packages on tunnel not active", "tunnel dead", "tunnel dead"});
}

TEST(UdpTunnelTest, TryUpdateKey) {
  Fixture f;
  EXPECT_EQ(f.tunnel->try_update_key(f.key).error().msg(), "not active");
  f.make_active();
  // A different AES key with the same mix key still counts as the same key: the comparison looks
  // at the mix key alone.
  MixAesKey same_mix{AesKey::random(), f.key.mix_key};
  EXPECT_EQ(f.tunnel->try_update_key(same_mix).error().msg(), "same key");
  ASSERT_TRUE(f.tunnel->send_package(PingTunnel{}).has_value());
  EXPECT_EQ(f.writer->boxes.back().box.key, f.key) << "a refused key changes nothing";
  MixAesKey fresh{AesKey::random(), AesKey::random()};
  ASSERT_TRUE(f.tunnel->try_update_key(fresh).has_value());
  ASSERT_TRUE(f.tunnel->send_package(PingTunnel{}).has_value());
  EXPECT_EQ(f.writer->boxes.back().box.key, fresh);
  // A key change is not a state change, so the owner hears nothing of it.
  EXPECT_TRUE(f.container->reports.empty());
}

// `mark_dead` is compare-and-kill: the caller passes the state it judged by, and the tunnel dies
// only if it is still in that state. A caller acting on an old failure therefore cannot kill a
// tunnel that has since become Active or taken a newer timestamp.
TEST(UdpTunnelTest, MarkDeadOnlyFromTheStateSeen) {
  struct Case {
    const char* name;
    bool activate;
    TS seen;
    bool dies;
  };
  // Has to equal the fixture's `remote_time`; the table is built before any Fixture exists to read
  // it from.
  uint64_t t = 13000000000000001ULL;
  Case cases[] = {
      {"Connecting seen on Connecting", false, TS::connecting(), true},
      {"Connecting seen on Active", true, TS::connecting(), false},
      {"stale Active", true, TS::active(t - 1), false},
      {"same Active", true, TS::active(t), true},
      {"Dead", true, TS::dead(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.activate) f.make_active();
    TS before = f.tunnel->state();
    f.tunnel->mark_dead(c.seen);
    EXPECT_EQ(f.tunnel->state().is_dead(), c.dies);
    if (c.dies) {
      EXPECT_EQ(f.container->reports, (std::vector{std::pair{c.seen, TS::dead()}}));
      EXPECT_EQ(f.tunnel->owner(), nullptr) << "a dead tunnel lets its container go";
    } else {
      EXPECT_TRUE(f.container->reports.empty());
      EXPECT_EQ(f.tunnel->state(), before);
    }
  }
}

TEST(UdpTunnelTest, ConnectTimeoutKillsOnlyAConnectingTunnel) {
  {
    vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
    Fixture f;
    std::optional<TS> woken;
    f.tunnel->wait_active([&](TS s) { woken = s; });
    f.clock.advance(seconds(4));
    EXPECT_TRUE(f.tunnel->state().is_connecting());
    // Alive at 4 s and dead at 5 s brackets the configured time-out from both sides.
    f.clock.advance(seconds(1));
    EXPECT_TRUE(f.tunnel->state().is_dead());
    EXPECT_EQ(woken, TS::dead());
    EXPECT_EQ(f.container->reports, (std::vector{std::pair{TS::connecting(), TS::dead()}}));
    auto lines = capture.sink().messages(vesk_base::log::Level::Info, "vesk_wuq::tunnel::udp");
    // `to_string` still gives the full name here, since the endpoints are constants of the tunnel
    // and not part of the state that death clears.
    EXPECT_NE(std::find(lines.begin(), lines.end(), f.tunnel->to_string() + " dead for connecting timeout"),
              lines.end());
    // Death is final: a valid handshake that arrives too late is refused and does not revive the
    // tunnel.
    EXPECT_EQ(f.tunnel->on_udp_package_box(f.box({f.syn()})).error().msg(), "tunnel's dead");
  }
  {
    Fixture f;  // active in time
    f.clock.advance(seconds(4));
    f.make_active();
    // 14 s in total, well past the connecting time-out, so its alarm must leave an Active tunnel
    // alone.
    f.clock.advance(seconds(10));
    EXPECT_TRUE(f.tunnel->state().is_active());
    EXPECT_TRUE(f.container->reports.empty());
  }
  {
    Fixture f;  // reset while Connecting: dead at once, nobody told, the time-out later silent
    f.tunnel->reset();
    EXPECT_TRUE(f.tunnel->state().is_dead());
    f.clock.advance(seconds(10));
    EXPECT_TRUE(f.container->reports.empty());
  }
}

// Counts the PingTunnel packages over all recorded boxes; a PingTunnelResp has another code and is
// left out.
size_t pings(const Writer& w) {
  size_t n = 0;
  for (const auto& s : w.boxes)
    for (const auto& p : s.box.packages) n += p.cmd_code() == PackageCmdCode::PingTunnel;
  return n;
}

TEST(UdpTunnelTest, KeepAlivePingsThenDiesOfSilence) {
  Fixture f;
  f.make_active();
  f.tunnel->retain_keeper();
  f.clock.fire_due();  // the first cycle runs at once
  std::vector<std::pair<int, size_t>> seen;
  // The loop ends at death, so the last entry of `seen` gives its time. The bound of 240 lies one
  // cycle past the expected 210, so a late death shows up as a wrong time.
  for (int s = 30; s <= 240 && !f.tunnel->state().is_dead(); s += 30) {
    f.clock.advance(seconds(30));
    seen.emplace_back(s, pings(*f.writer));
  }
  // Cycles at 0, 30, 60 ...: idle must exceed 30 s for a ping and 180 s for death.
  EXPECT_EQ(seen.front(), (std::pair{30, size_t{0}}));
  EXPECT_EQ(seen.at(1), (std::pair{60, size_t{1}}));
  EXPECT_EQ(seen.back().first, 210);
  EXPECT_TRUE(f.tunnel->state().is_dead());
  // At 180 s the idle time equals the limit without exceeding it, so that cycle still pings; at
  // 210 s the tunnel dies instead of sending a sixth.
  EXPECT_EQ(pings(*f.writer), 5u);  // at 60, 90, 120, 150, 180
  EXPECT_EQ(f.container->reports, (std::vector{std::pair{TS::active(f.remote_time), TS::dead()}}));
}

TEST(UdpTunnelTest, KeepAliveHoldsWhileTheRemoteAnswersAndEndsOnRelease) {
  Fixture f;
  f.make_active();
  f.tunnel->retain_keeper();
  for (int i = 0; i < 40; ++i) {  // 20 minutes
    f.clock.advance(seconds(30));
    // An answer sets the idle time back to zero. The next cycle then sees 30 s, which is not
    // enough for a ping, and the one after it sees 60 s and pings, so silence never gets near 180
    // s.
    if (pings(*f.writer) > 0) {
      f.writer->boxes.clear();
      ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({PingTunnelResp{0, 0, 0}})).has_value());
    }
  }
  EXPECT_TRUE(f.tunnel->state().is_active());
  EXPECT_TRUE(f.container->reports.empty());
  f.tunnel->release_keeper();
  // One more cycle has to come round for the keep-alive to notice the release and end.
  f.clock.advance(seconds(30));
  // The keep-alive reports at its end even when nothing changed, and sends no more.
  EXPECT_EQ(f.container->reports, (std::vector{std::pair{TS::active(f.remote_time), TS::active(f.remote_time)}}));
  // Silence far beyond 180 s no longer kills: that limit is applied by the keep-alive cycles,
  // which have stopped.
  f.clock.advance(seconds(600));
  EXPECT_TRUE(f.tunnel->state().is_active());
  EXPECT_EQ(pings(*f.writer), 0u);
}

TEST(UdpTunnelTest, RetainWhileConnectingStartsNoKeepAlive) {
  Fixture f;
  f.tunnel->retain_keeper();
  f.make_active();
  f.clock.advance(seconds(600));
  EXPECT_TRUE(f.tunnel->state().is_active()) << "no keep-alive: no death by silence either";
  EXPECT_EQ(pings(*f.writer), 0u);
  // Released and retained again while Active: now it runs.
  ASSERT_TRUE(f.tunnel->on_udp_package_box(f.box({PingTunnelResp{0, 0, 0}})).has_value());
  // The response just taken matters: after 600 s of silence the first cycle would otherwise find
  // the tunnel idle past 180 s and kill it. Retaining while Active is then what starts the cycles.
  f.tunnel->release_keeper();
  f.tunnel->retain_keeper();
  f.clock.advance(seconds(60));
  // A single ping in 60 s: idle for exactly 30 s is not enough, 60 s is.
  EXPECT_EQ(pings(*f.writer), 1u);
}

}  // namespace
}  // namespace vesk_wuq::udp
