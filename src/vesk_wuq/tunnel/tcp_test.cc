// The TCP tunnel driven by events and a manual clock, its network through a scripted TunnelIo
// and its send loop pumped on the test's thread: the states and what is reported, connection
// take-over by the newer handshake, the send queue's bounds, the order of sends and pieces on
// the wire, answers to a connect, keep-alive, and connections the remote opened.
#include "vesk_wuq/tunnel/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/testing/tcp_send_pump.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::tcp {
namespace {

using protocol::AckTunnel;
using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::SynTunnel;
using std::chrono::seconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::piece_maker;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SendPump;
using vesk_wuq::testing::TestDevice;
using TS = vesk_wuq::TunnelState;
using Pass = Tunnel::SendPass;

const Endpoint kLocal(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), 7000);

// Records each successful write instead of sending it. `mu` guards `packages`, `raws` and `sent`,
// while the two atomics are read and set outside it. `codes()` locks `mu` itself, and the mutex is
// not recursive, so a caller must not hold it across that call.
struct Conn : PackageConnection {
  Endpoint ep = kLocal;
  DeviceId rid;
  MixAesKey k;
  std::mutex mu;
  std::vector<DynamicPackage> packages;
  std::vector<Bytes> raws;
  // Every write in order: a package's command, or "piece <its first byte>".
  std::vector<std::string> sent;
  std::atomic<bool> closed{false};
  // Checked by send_package alone: raw buffers and frames still succeed while it is set.
  std::atomic<bool> fail_writes{false};
  explicit Conn(DeviceId r) : rid(std::move(r)) {}
  const Endpoint& local() const override { return ep; }
  const Endpoint& remote() const override { return ep; }
  const DeviceId& remote_device_id() const override { return rid; }
  const MixAesKey& key() const override { return k; }
  std::string to_string() const override { return "Conn"; }
  ZarvyResult<void> send_package(MutByteSpan, const DynamicPackage& p) override {
    // Returns before anything is recorded, so a failed write leaves no entry in `packages` or
    // `sent`.
    if (fail_writes) return ZarvyError(ZarvyErrorCode::BrokenPipe, "broken");
    std::lock_guard l(mu);
    packages.push_back(p);
    sent.emplace_back(protocol::to_string(p.cmd_code()));
    return {};
  }
  ZarvyResult<void> send_raw_buffer(MutByteSpan buf) override {
    std::lock_guard l(mu);
    raws.emplace_back(buf.begin(), buf.end());
    // buf[0] and buf[1] are the room for the frame header, so buf[2] is the first payload byte. A
    // buffer without payload is recorded as "piece 0".
    sent.push_back("piece " + std::to_string(buf.size() > 2 ? buf[2] : 0));
    return {};
  }
  // Kept one record per frame, as send_raw_buffer keeps them.
  ZarvyResult<void> send_raw_frames(MutByteSpan frames) override {
    // Walks the records by their own lengths: {0,1,7, 0,1,9} gives a record at 0 and one at 3, and
    // ends at 6. The condition asks for two readable length bytes, so a single byte left at the
    // end is not read.
    for (size_t at = 0; at + 2 <= frames.size();) {
      // Big-endian, and the shift binds tighter than the or: bytes 0x05 0xBE give 5 * 256 + 190 =
      // 1470.
      const size_t len = size_t{frames[at]} << 8 | frames[at + 1];
      VESK_TRY(send_raw_buffer(frames.subspan(at, 2 + len)));
      at += 2 + len;
    }
    return {};
  }
  void close() override { closed = true; }
  std::vector<PackageCmdCode> codes() {
    std::lock_guard l(mu);
    std::vector<PackageCmdCode> c;
    for (const auto& p : packages) c.push_back(p.cmd_code());
    return c;
  }
};

// An accepted connection has nothing to write with: the answer leaves through
// TunnelIo::confirm_accept, whose callback delivers the PackageConnection. `rid` is the device the
// connection claims, which a handshake on it has to match.
struct Accepted : AcceptedConnection {
  Endpoint ep = kLocal;
  DeviceId rid;
  MixAesKey k;
  explicit Accepted(DeviceId r) : rid(std::move(r)) {}
  const Endpoint& local() const override { return ep; }
  const Endpoint& remote() const override { return ep; }
  const DeviceId& remote_device_id() const override { return rid; }
  const MixAesKey& key() const override { return k; }
  std::string to_string() const override { return "Accepted"; }
};

// Keeps the completion callbacks without calling them. An operation stays pending until a test
// calls the stored function, which lets it pick the result and the moment, including one that
// comes too late. Entries are in call order, so an index names the n-th request.
struct Io : TunnelIo {
  std::vector<std::pair<ConnectRequest, std::function<void(ZarvyResult<Confirmed>)>>> connects;
  std::vector<std::pair<std::vector<DynamicPackage>, std::function<void(ZarvyResult<std::shared_ptr<PackageConnection>>)>>>
      accepts;
  std::vector<std::shared_ptr<PackageConnection>> runs;
  std::vector<std::function<void(ZarvyResult<void>)>> reverses;
  void connect(ConnectRequest r, std::function<void(ZarvyResult<Confirmed>)> done) override {
    connects.emplace_back(std::move(r), std::move(done));
  }
  void reverse_connect(std::shared_ptr<Tunnel>, std::function<void(ZarvyResult<void>)> done) override {
    reverses.push_back(std::move(done));
  }
  void confirm_accept(std::shared_ptr<AcceptedConnection>, std::vector<DynamicPackage> answer,
                      std::function<void(ZarvyResult<std::shared_ptr<PackageConnection>>)> done) override {
    accepts.emplace_back(std::move(answer), std::move(done));
  }
  // Only notes the connection: no receive or send loop starts here, so a test feeds on_box and
  // on_raw itself and drives sending with a SendPump.
  void run(std::shared_ptr<Tunnel>, std::shared_ptr<PackageConnection> c) override { runs.push_back(std::move(c)); }
};

// Plays both the container link and the owner that the tunnel is created with, and records what
// the tunnel reports to them. It has to be held by a shared_ptr, since shared_from_this throws in
// clone_as_tunnel_owner otherwise.
struct Link : TunnelContainerLink, TunnelOwner, std::enable_shared_from_this<Link> {
  TestDevice local = secp_device(2);
  TestDevice remote_dev = secp_device(1);
  // Built from `local`, so it must stay declared after it: members are initialised in declaration
  // order.
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  TunnelContainerConfig cfg;
  std::atomic<uint32_t> seq{0};
  std::vector<std::pair<TS, TS>> reports;
  // `handshakes` is filled by on_tcp_handshake and on_accepted_connection alike, so it shows that
  // a handshake was passed on but not by which of the two.
  std::vector<PackageCmdCode> handshakes, packages;
  int raws = 0;
  // Counts from 1, because a package is recorded before the comparison: 2 makes the second one
  // fail. The count is the size of `packages`, so clearing that vector starts it again.
  std::optional<size_t> fail_package_at;

  const DeviceId& remote_id() const override { return remote_dev.id; }
  const TunnelContainerConfig& config() const override { return cfg; }
  vesk_base::Device remote_device() const override { return remote_dev.device; }
  vesk_base::Device answer_device() const override { return local.device; }
  // Increments first, so a fresh Link hands out 1, 2, 3 and so on.
  TempSeq generate_sequence() override { return TempSeq(++seq); }
  const Keystore* tcp_keystore() const override { return &store; }
  ZarvyResult<OnPackageResult> on_tcp_handshake(const DynamicPackage& p) override {
    handshakes.push_back(p.cmd_code());
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_package(const DynamicPackage& p) override {
    packages.push_back(p.cmd_code());
    if (fail_package_at && *fail_package_at == packages.size()) return ZarvyError(ZarvyErrorCode::Failed, "no");
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_accepted_connection(const DynamicPackage& p,
                                                      std::shared_ptr<AcceptedConnection>) override {
    handshakes.push_back(p.cmd_code());
    return OnPackageResult::Handled;
  }
  ZarvyResult<void> on_raw_data(ByteSpan, const DynamicTunnel&) override {
    ++raws;
    return {};
  }
  void sync_tunnel_state(const DynamicTunnel&, TS from, TS to) override { reports.emplace_back(from, to); }
  std::shared_ptr<TunnelOwner> clone_as_tunnel_owner() override { return shared_from_this(); }
};

// One tunnel with its scripted surroundings. The order of the members matters: `t` reads from
// `link`, and `clock` comes first so that it is destroyed after the fixture's own pointer to the
// tunnel.
struct Fixture {
  vesk_base::testing::ManualClock clock;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<Io> io = std::make_shared<Io>();
  std::shared_ptr<Tunnel> tunnel;
  // The update time of the remote's device record. A handshake that carries this device makes the
  // tunnel Active with this timestamp, which is why tests compare against TS::active(f.t).
  const uint64_t t = link->remote_dev.device.body->update_time;

  // With remote port 0 the tunnel cannot dial out: connect() then goes through reverse_connect,
  // and the retain timer starts the ping loop without connecting.
  explicit Fixture(uint16_t remote_port = 8000, TunnelContainerConfig cfg = {}) {
    link->cfg = cfg;
    tunnel = Tunnel::create(link, link, io, EndpointPair(kLocal, Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 2}),
                                                                            remote_port)),
                            clock);
  }
  std::shared_ptr<Conn> conn() { return std::make_shared<Conn>(link->remote_dev.id); }
  // Skips the handshake and offers the tunnel a connection directly. The tunnel may turn it down
  // as older, in which case the connection returned is already closed.
  std::shared_ptr<Conn> activate(uint64_t ts, uint32_t seq) {
    auto c = conn();
    tunnel->active_with_interface(Established{ts, c, TempSeq(seq)});
    return c;
  }
  // Results as the tunnel reads them: 0 accepts, 1 refuses, and 2 is rejected as an improper
  // answer.
  AckTunnel ack(uint8_t result) { return AckTunnel{0, 0, TempSeq(1), result, 0, 1472, link->remote_dev.device}; }
  // A handshake as the remote would send it: addressed to the local device and carrying the
  // remote's own device record.
  SynTunnel syn(uint32_t seq) { return SynTunnel{0, 0, link->local.id, TempSeq(seq), link->remote_dev.device, 0}; }
  protocol::PackageBox box(std::vector<DynamicPackage> packages) {
    protocol::PackageBox b(link->remote_dev.id, MixAesKey{});
    b.packages = std::move(packages);
    return b;
  }
};

// The cases fit the distance s - s0 modulo 2^32, newer when it is above 0 and below 2^31. For 5
// against 4294967280 it is 5 + 16 = 21, so newer across the wrap. For 0x80000001 against 1 it is
// exactly 2^31, which counts as not newer.
TEST(TcpTunnelTest, NewerSequenceRuleAcrossTheWrap) {
  struct Case {
    uint32_t s, s0;
    bool newer;
  } cases[] = {{5, 4294967280u, true}, {4294967280u, 5, false}, {7, 5, true},  {3, 5, false},
               {5, 5, false},          {1, 0, true},            {0, 1, false}, {0x80000001u, 1, false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_sequence(TempSeq(c.s), TempSeq(c.s0)), c.newer) << c.s << " vs " << c.s0;
}

TEST(TcpTunnelTest, PreActiveQueuesAndTheNewConnectionCarriesItFirst) {
  Fixture f;
  ASSERT_TRUE(f.tunnel->pre_active(10).has_value());
  ASSERT_TRUE(f.tunnel->pre_active(5).has_value());
  // state() does not tell PreActive from Active; the difference shows in behaviour, such as the
  // package below starting a connect rather than just being queued.
  EXPECT_EQ(f.tunnel->state(), TS::active(10));
  ASSERT_EQ(f.link->reports.size(), 1u) << "a smaller timestamp changes nothing";
  EXPECT_EQ(f.link->reports[0], std::pair(TS::connecting(), TS::active(10)));

  ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(protocol::Datagram{})).has_value());
  ASSERT_EQ(f.io->connects.size(), 1u) << "a package on a PreActive tunnel connects";
  // Refers into io->connects, so it holds only as long as no further connect is added, which could
  // move the elements.
  const ConnectRequest& req = f.io->connects[0].first;
  ASSERT_EQ(req.first.size(), 1u);
  EXPECT_EQ(req.first[0].as<SynTunnel>().to_device_id, f.link->remote_dev.id);
  EXPECT_EQ(req.connect_timeout, seconds(5));
  EXPECT_EQ(req.confirm_timeout, seconds(5));
  EXPECT_EQ(f.tunnel->connect().error().msg(), "connector exists");

  auto c = f.conn();
  protocol::PackageBox answer = f.box({DynamicPackage(f.ack(0))});
  // Calling the stored callback stands for the remote's answer; its effects are complete when the
  // call returns. The timestamp moves from the 10 given to pre_active to the update time in the
  // AckTunnel's device.
  f.io->connects[0].second(Confirmed{c, answer});
  EXPECT_EQ(f.tunnel->state(), TS::active(f.t));
  EXPECT_EQ(f.tunnel->sequence(), req.first[0].as<SynTunnel>().sequence) << "the sequence the SynTunnel carried";
  ASSERT_EQ(f.io->runs.size(), 1u);
  ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(PingTunnel{9, 0, 0})).has_value());
  // The Datagram was queued while PreActive and the ping after the connection came, and nothing
  // has been written yet. The first run therefore shows the order in which the queue was carried
  // over.
  SendPump pump(f.tunnel, c);
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_EQ(c->codes(), (std::vector{PackageCmdCode::Datagram, PackageCmdCode::PingTunnel}));
  EXPECT_EQ(f.tunnel->send_package(DynamicPackage(protocol::SessionData{})).error().code(), ZarvyErrorCode::UnSupport);
  EXPECT_FALSE(pump.woken()) << "a refused package wakes nothing";
  // The state passed must be the one the tunnel is in now, timestamp included, or the call has no
  // effect.
  f.tunnel->mark_dead(TS::active(f.t));
  EXPECT_TRUE(pump.woken()) << "the close wakes an idle loop";
  EXPECT_EQ(pump.run(), Pass::Over) << "the queue closed with the period of activity";
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(f.link->reports.back(), std::pair(TS::active(f.t), TS::dead()));
}

// Each bad answer takes the tunnel from Connecting to Dead with a single report.
// `handshake_stored` tells whether the AckTunnel was still passed to the link: a lone ack from the
// right device is, even with result 1 or 2, while a box of the wrong shape or an ack from another
// device is not.
TEST(TcpTunnelTest, ConnectAnswersThatFail) {
  TestDevice other = secp_device(3);
  struct Case {
    const char* name;
    std::vector<DynamicPackage> answer;
    std::string error;
    bool handshake_stored;
  };
  // Serves to build the acks, which then answer the tunnels of other fixtures. That relies on
  // secp_device(1) giving the same identity in every Fixture; otherwise these cases would fail as
  // a foreign device.
  Fixture probe;
  std::vector<Case> cases = {
      {"ack and more", {DynamicPackage(probe.ack(0)), DynamicPackage(PingTunnel{})}, "should response AckTunnel", false},
      {"not an ack", {DynamicPackage(PingTunnel{})}, "should response AckTunnel", false},
      {"refused", {DynamicPackage(probe.ack(1))}, "refused", true},
      {"unknown result", {DynamicPackage(probe.ack(2))}, "should response AckTunnel", true},
      {"another device answers",
       {DynamicPackage(AckTunnel{0, 0, TempSeq(1), 0, 0, 1472, other.device})},
       "AckTunnel device is not the sender",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before the callback below runs, because the reason for the failure is
    // checked through the log.
    vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
    Fixture f;
    ASSERT_TRUE(f.tunnel->connect().has_value());
    ASSERT_EQ(f.io->connects.size(), 1u);
    f.io->connects[0].second(Confirmed{f.conn(), f.box(c.answer)});
    EXPECT_EQ(f.tunnel->state(), TS::dead());
    EXPECT_EQ(f.link->reports, (std::vector{std::pair(TS::connecting(), TS::dead())}));
    EXPECT_EQ(!f.link->handshakes.empty(), c.handshake_stored);
    auto infos = capture.sink().messages(vesk_base::log::Level::Info, "vesk_wuq::tunnel::tcp");
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(),
                            [&](const std::string& m) { return m.find(c.error) != std::string::npos; }));
  }
  {
    SCOPED_TRACE("the connection itself fails");
    Fixture f;
    ASSERT_TRUE(f.tunnel->connect().has_value());
    f.io->connects[0].second(ZarvyError(ZarvyErrorCode::ConnectionRefused, "refused"));
    EXPECT_EQ(f.tunnel->state(), TS::dead());
    // Dead is final for connect(): the tunnel does not start over.
    EXPECT_EQ(f.tunnel->connect().error().msg(), "tunnel already dead");
  }
}

// The remote timestamp is compared first, and the sequence decides between equal timestamps. So
// (100, 5) replaces (100, 3), (100, 2) is turned down, and (101, 1) wins although 1 is below 5.
// The loser's connection is closed, whichever side it is on.
TEST(TcpTunnelTest, NewerHandshakeTakesTheConnectionOver) {
  Fixture f;
  auto c1 = f.activate(100, 3);
  auto c2 = f.activate(100, 5);
  EXPECT_TRUE(c1->closed) << "the older connection is closed";
  EXPECT_EQ(f.tunnel->sequence(), TempSeq(5));
  auto c3 = f.activate(100, 2);
  EXPECT_TRUE(c3->closed) << "an older sequence is dropped";
  EXPECT_FALSE(c2->closed);
  auto c4 = f.activate(101, 1);
  EXPECT_TRUE(c2->closed) << "a later remote timestamp wins whatever its sequence";
  EXPECT_EQ(f.tunnel->state(), TS::active(101));

  Fixture w;
  w.activate(100, 4294967280u);
  w.activate(100, 5);
  EXPECT_EQ(w.tunnel->sequence(), TempSeq(5)) << "across the wrap";

  // A failure of a connection the tunnel gave up changes nothing; of the current one, Dead.
  f.tunnel->on_interface_error(c1, ZarvyError(ZarvyErrorCode::ConnectionReset, "reset"));
  EXPECT_EQ(f.tunnel->state(), TS::active(101));
  f.tunnel->on_interface_error(c4, ZarvyError(ZarvyErrorCode::ConnectionReset, "reset"));
  EXPECT_EQ(f.tunnel->state(), TS::dead());
  EXPECT_EQ(f.link->reports.back(), std::pair(TS::active(101), TS::dead()));
}

// mark_dead takes the state its caller saw and acts only if the tunnel is still in it, so a late
// call about an earlier period cannot end a newer one. PreActive(50) reads as Active(50) yet is
// left alone. reset() ends just an Active tunnel, and without a report.
TEST(TcpTunnelTest, MarkDeadAndResetByState) {
  struct Case {
    const char* name;
    int setup;  // 0 Connecting, 1 PreActive(50), 2 Active(50)
    bool reset;
    // Passed to mark_dead; the reset rows do not use it.
    TS seen;
    TS after;
    bool reported;
  } cases[] = {
      {"mark Connecting", 0, false, TS::connecting(), TS::dead(), true},
      {"mark Active on Connecting", 0, false, TS::active(50), TS::connecting(), false},
      {"mark Active(t) on PreActive(t)", 1, false, TS::active(50), TS::active(50), false},
      {"mark Active(t) on Active(t)", 2, false, TS::active(50), TS::dead(), true},
      {"mark Active(other) on Active(t)", 2, false, TS::active(49), TS::active(50), false},
      {"mark Dead", 2, false, TS::dead(), TS::active(50), false},
      {"reset Connecting", 0, true, TS::dead(), TS::connecting(), false},
      {"reset PreActive", 1, true, TS::dead(), TS::active(50), false},
      {"reset Active", 2, true, TS::dead(), TS::dead(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.setup == 1) {
      ASSERT_TRUE(f.tunnel->pre_active(50).has_value());
    }
    if (c.setup == 2) f.activate(50, 1);
    // The setup reports its own change of state, so it is cleared to leave just what the call
    // under test reports.
    f.link->reports.clear();
    if (c.reset) {
      f.tunnel->reset();
    } else {
      f.tunnel->mark_dead(c.seen);
    }
    EXPECT_EQ(f.tunnel->state(), c.after);
    EXPECT_EQ(f.link->reports.size(), c.reported ? 1u : 0u);
  }
}

TEST(TcpTunnelTest, QueueAndRingBounds) {
  Fixture f;
  // The tunnel is still Connecting: both calls fail at once instead of queuing for a later
  // connection.
  EXPECT_EQ(f.tunnel->fill_data_pieces(1, piece_maker({{1470, 1}})).error().msg(), "not active");
  EXPECT_EQ(f.tunnel->send_package(DynamicPackage(PingTunnel{})).error().msg(), "tunnel not active");
  f.activate(1, 1);
  // No pump runs in this test, so nothing leaves the queue and the 101st package finds it full.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(PingTunnel{})).has_value()) << i;
  auto full = f.tunnel->send_package(DynamicPackage(PingTunnel{}));
  EXPECT_EQ(full.error().to_string(), ZarvyError(ZarvyErrorCode::Pending, "full").to_string())
      << "a full queue is no success";
  Bytes raw(10, 0);
  // Raw data shares the package queue and so meets the same bound. Data pieces have a ring of
  // their own, which is why they are still taken below with this queue full.
  EXPECT_EQ(f.tunnel->send_raw_data(raw).error().code(), ZarvyErrorCode::Pending);

  // One piece more than the ring has slots, so a short count comes from the ring and not from a
  // maker that ran out. Pieces of 1470 bytes are the largest a slot holds: 1472 less the 2-byte
  // length.
  const std::vector<std::pair<uint16_t, uint8_t>> many(1001, {1470, 1});
  EXPECT_EQ(*f.tunnel->fill_data_pieces(999, piece_maker(many)), 999u);
  EXPECT_EQ(*f.tunnel->fill_data_pieces(5, piece_maker(many)), 1u) << "cut to the room left of 1000 slots";
  EXPECT_EQ(*f.tunnel->fill_data_pieces(5, piece_maker(many)), 0u);

  // A fresh tunnel with an empty queue, so the error comes from the buffer itself: two bytes are
  // just the room for the header, with no payload behind it.
  Fixture g;
  g.activate(1, 1);
  Bytes header_only(2, 0);
  EXPECT_EQ(g.tunnel->send_raw_data(header_only).error().code(), ZarvyErrorCode::InvalidParam);
}

TEST(TcpTunnelTest, PiecesLeaveAsRawFramesOnTheWire) {
  Fixture f;
  // The interface gets sv[0] and writes real frames to it; the test reads them from sv[1]. This
  // checks the bytes that Conn, which records before any header is written, cannot show.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto conn = std::make_shared<interface::tcp::PackageInterface>(sv[0], kLocal, kLocal, secp_device(1).id, MixAesKey{});
  f.tunnel->active_with_interface(Established{1, conn, TempSeq(1)});
  SendPump pump(f.tunnel, conn);
  // Up to 8 pieces are asked for, but the maker has three: the result is the number placed, not
  // the number wanted.
  ASSERT_EQ(*f.tunnel->fill_data_pieces(8, piece_maker({{1470, 0xA1}, {1, 0xB2}, {5, 0xC3}})), 3u);
  EXPECT_TRUE(pump.woken());
  EXPECT_EQ(pump.run(), Pass::Idle);
  Bytes want;
  for (auto [n, fill] : {std::pair<size_t, uint8_t>{1470, 0xA1}, {1, 0xB2}, {5, 0xC3}}) {
    // The top bit marks a raw frame, and the other 15 bits are the length, high byte first. For
    // 1470 = 0x05BE the header is 0x80 | 0x05 = 0x85, then 0xBE; for a single byte it is 0x80
    // 0x01.
    want.push_back(static_cast<uint8_t>(0x80 | n >> 8));
    want.push_back(static_cast<uint8_t>(n));
    want.insert(want.end(), n, fill);
  }
  EXPECT_EQ(want[0], 0x85);
  EXPECT_EQ(want[1], 0xBE);
  // 1472 + 3 + 7 = 1482 bytes. The second and third frames follow directly on the one before, so
  // the zero padding of a slot must not reach the wire.
  Bytes wire(want.size());
  // A stream socket may hand over the bytes in several parts, so reading goes on until the
  // expected number is in.
  size_t got = 0;
  while (got < wire.size()) got += size_t(::recv(sv[1], wire.data() + got, wire.size() - got, 0));
  EXPECT_EQ(wire, want);
  f.tunnel->reset();
  ::close(sv[1]);
}

// Entries go first, each in a pass of its own while another waits behind it; the pieces follow
// in the order made.
TEST(TcpTunnelTest, PiecesWaitBehindEveryEntry) {
  Fixture f;
  auto c = f.activate(1, 1);
  SendPump pump(f.tunnel, c);
  // Queued before both packages, so their later place in `sent` comes from the send loop's choice
  // and not from the order of these calls.
  ASSERT_EQ(*f.tunnel->fill_data_pieces(8, piece_maker({{1, 1}, {1, 2}})), 2u);
  ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(PingTunnel{})).has_value());
  ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(protocol::Datagram{})).has_value());
  EXPECT_EQ(pump.run(), Pass::Idle);
  ASSERT_TRUE(f.tunnel->fill_data_pieces(8, piece_maker({{1, 3}})).has_value());
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_EQ(c->sent, (std::vector<std::string>{"PingTunnel", "Datagram", "piece 1", "piece 2", "piece 3"}));
}

// The drain hook runs once the written slots are back, each time the ring drains to half: what
// it adds leaves in the next pass and, past half again, asks once more.
TEST(TcpTunnelTest, TheRingAsksForMoreEachTimeItDrainsToHalf) {
  TunnelContainerConfig cfg;
  cfg.tcp_piece_queue = 10;
  Fixture f(8000, cfg);
  auto c = f.activate(1, 1);
  SendPump pump(f.tunnel, c);
  std::vector<std::pair<uint16_t, uint8_t>> pieces;
  for (int i = 0; i < 18; ++i) pieces.emplace_back(1, uint8_t(i));
  // One maker for both fills: it goes on where the last fill stopped, so the first takes pieces 0
  // to 9 and the refill 10 to 17.
  auto make = piece_maker(pieces);
  ASSERT_EQ(*f.tunnel->fill_data_pieces(10, make), 10u);
  int asked = 0;
  std::optional<size_t> refilled;
  // Called from within pump.run(), and it calls back into the tunnel, so the send loop must not
  // hold anything fill_data_pieces waits for. It refills on the first call alone; the second adds
  // nothing, and the run can end Idle.
  f.tunnel->set_piece_drain([&] {
    if (++asked == 1) refilled = *f.tunnel->fill_data_pieces(8, make);
  });
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_EQ(refilled, 8u) << "the whole ring was free when asked";
  EXPECT_EQ(asked, 2) << "10 to 0 of 10 slots, then 8 to 0";
  ASSERT_EQ(c->sent.size(), 18u);
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(c->sent[i], "piece " + std::to_string(i)) << "in the order made";
  // The hook refers to `asked`, `refilled` and `make`, which are destroyed before `f` is. It has
  // to be removed while they still exist.
  f.tunnel->set_piece_drain({});
}

TEST(TcpTunnelTest, ReceivedBoxesAreDispatched) {
  Fixture f;
  auto c = f.activate(1, 1);
  // Random keys instead of the default one used by f.box(), for the check that the box's key ends
  // up in the keystore.
  MixAesKey k{AesKey::random(), AesKey::random()};
  protocol::PackageBox b(f.link->remote_dev.id, k);
  b.push(protocol::Exchange::from(f.syn(1), Bytes{}, AesKey::random())).push(protocol::Datagram{}).push(protocol::PingTunnelResp{});
  f.tunnel->on_box(c, b);
  EXPECT_EQ(f.link->packages, (std::vector{PackageCmdCode::Datagram})) << "the Exchange and the ping answer stay here";
  EXPECT_TRUE(f.link->store.get_key_by_remote(f.link->remote_dev.id, false).has_value()) << "its key is stored";

  // Also restarts the count behind fail_package_at, so the second Datagram of the next box is the
  // one that fails.
  f.link->packages.clear();
  f.link->fail_package_at = 2;
  f.tunnel->on_box(c, f.box({DynamicPackage(protocol::Datagram{}), DynamicPackage(protocol::Datagram{}),
                             DynamicPackage(protocol::Datagram{})}));
  EXPECT_EQ(f.link->packages.size(), 2u) << "a failing package drops the rest of its box";

  SendPump pump(f.tunnel, c);
  f.tunnel->on_box(c, f.box({DynamicPackage(PingTunnel{7, 0, 0})}));
  EXPECT_TRUE(pump.woken()) << "the answer wakes an idle loop";
  EXPECT_EQ(pump.run(), Pass::Idle);
  ASSERT_EQ(c->codes().size(), 1u);
  {
    // Taken after codes() has returned, since that locks the same mutex.
    std::lock_guard l(c->mu);
    EXPECT_EQ(c->packages[0].as<protocol::PingTunnelResp>().ack_package_id, 7u);
  }
  Bytes raw = {0x30, 1, 2};
  const ByteSpan frames[] = {raw};
  f.tunnel->on_raw(c, frames);
  EXPECT_EQ(f.link->raws, 1);
  // A write failure ends the period of activity.
  c->fail_writes = true;
  ASSERT_TRUE(f.tunnel->send_package(DynamicPackage(PingTunnel{})).has_value());
  // The broken write surfaces in the send loop, not in send_package, which had merely queued the
  // ping and succeeded.
  EXPECT_EQ(pump.run(), Pass::Over);
  EXPECT_EQ(f.tunnel->state(), TS::dead());
}

TEST(TcpTunnelTest, RetainedTunnelConnectsPingsAndDiesOfSilence) {
  Fixture f;
  ASSERT_TRUE(f.tunnel->pre_active(f.t).has_value());
  // Arms a connect 5 s later instead of starting one now.
  f.tunnel->retain_keeper();
  f.clock.advance(seconds(4));
  EXPECT_TRUE(f.io->connects.empty());
  f.clock.advance(seconds(1));
  ASSERT_EQ(f.io->connects.size(), 1u) << "the retain connect runs after 5 s";
  auto c = f.conn();
  f.io->connects[0].second(Confirmed{c, f.box({DynamicPackage(f.ack(0))})});
  ASSERT_EQ(f.tunnel->state(), TS::active(f.t));
  SendPump pump(f.tunnel, c);
  // The connection came at 5 s, so the ping passes fall at 35, 65 and 95 s. At 35 s the silence is
  // exactly 30 s, and the interval has to be exceeded.
  f.clock.advance(seconds(30));
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_TRUE(c->codes().empty()) << "30 s of silence is not yet past the interval";
  // At 65 s the silence is 60 s: long enough for a ping, but the tunnel lives on, as the limit of
  // 60 s too has to be exceeded.
  f.clock.advance(seconds(30));
  EXPECT_EQ(pump.run(), Pass::Idle);
  ASSERT_EQ(c->codes().size(), 1u);
  {
    std::lock_guard l(c->mu);
    EXPECT_EQ(c->packages[0].as<PingTunnel>().package_id, 0u);
  }
  // At 95 s the silence is 90 s. The ping written at 65 s did not count as activity; had it done
  // so, just 30 s would have passed and the tunnel would still be Active.
  f.clock.advance(seconds(30));
  EXPECT_EQ(f.tunnel->state(), TS::dead()) << "past 60 s without traffic";
  EXPECT_EQ(f.link->reports.back(), std::pair(TS::active(f.t), TS::dead()));
  EXPECT_EQ(pump.run(), Pass::Over);
}

TEST(TcpTunnelTest, RetainReleasedBeforeTheDelayDoesNotConnect) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Debug);
  Fixture f;
  ASSERT_TRUE(f.tunnel->pre_active(f.t).has_value());
  f.tunnel->retain_keeper();
  // The delayed connect is not cancelled: its timer still fires at 5 s, finds no keeper and logs
  // the line looked for below.
  f.tunnel->release_keeper();
  f.clock.advance(seconds(6));
  EXPECT_TRUE(f.io->connects.empty());
  auto debugs = capture.sink().messages(vesk_base::log::Level::Debug, "vesk_wuq::tunnel::tcp");
  EXPECT_NE(std::find(debugs.begin(), debugs.end(),
                      "ignore retain connect for zero retain count, tunnel:" + f.tunnel->to_string()),
            debugs.end());

  Fixture r(0);
  ASSERT_TRUE(r.tunnel->pre_active(r.t).has_value());
  r.tunnel->retain_keeper();
  r.clock.advance(seconds(5));
  EXPECT_TRUE(r.io->connects.empty()) << "port 0: the ping loop runs without a connect";
}

// A kept-alive tunnel that is not Active arms no ping pass: it has nothing to do. Once Active,
// the passes keep the grid of a loop that never slept, and the last keeper's release ends the
// loop at its next pass.
TEST(TcpTunnelTest, PingLoopSleepsUntilTheTunnelIsActiveAndKeepsItsGrid) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  Fixture r(0);  // port 0: no connect of its own, so it stays PreActive
  ASSERT_TRUE(r.tunnel->pre_active(r.t).has_value());
  const auto start = r.clock.now();
  r.tunnel->retain_keeper();
  r.clock.advance(seconds(5));  // the retain connect starts the loop: its first pass
  EXPECT_EQ(r.clock.armed_count(), 0u) << "nothing armed while not Active";
  // Now at 52 s, where passes on the grid at 5 and 35 s would have gone by. The next one is due at
  // 65 s, not 30 s after the activation.
  r.clock.advance(seconds(47));
  EXPECT_EQ(r.clock.armed_count(), 0u);

  auto c = r.activate(r.t + 1, 1);
  ASSERT_EQ(r.clock.armed_count(), 1u);
  EXPECT_EQ(r.clock.next_deadline(), start + seconds(65)) << "the pass due next on the grid from 5 s";
  SendPump pump(r.tunnel, c);
  // Reaches 65 s, 13 s after the connection was activated at 52 s.
  r.clock.advance(seconds(13));
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_TRUE(c->codes().empty()) << "13 s idle at 65 s";
  r.clock.advance(seconds(30));
  EXPECT_EQ(pump.run(), Pass::Idle);
  EXPECT_EQ(c->codes().size(), 1u) << "43 s idle at 95 s: a ping";
  EXPECT_EQ(r.clock.next_deadline(), start + seconds(125));

  r.tunnel->release_keeper();
  // The pass armed for 125 s still fires; it sees that no keeper is left and arms no other.
  r.clock.advance(seconds(30));
  EXPECT_EQ(r.clock.armed_count(), 0u);
  const auto infos = capture.sink().messages(vesk_base::log::Level::Info, "vesk_wuq::tunnel::tcp");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "break ping loop for release keeper, tunnel:" + r.tunnel->to_string()),
            infos.end());
  r.tunnel->reset();
  EXPECT_EQ(pump.run(), Pass::Over);
}

TEST(TcpTunnelTest, HandshakeOverAnAcceptedConnection) {
  Fixture f(0);
  auto a = std::make_shared<Accepted>(f.link->remote_dev.id);
  auto r = f.tunnel->on_tcp_interface(a, f.box({DynamicPackage(protocol::Exchange::from(f.syn(9), Bytes{}, AesKey::random())), DynamicPackage(f.syn(9))}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(f.io->accepts.size(), 1u);
  // Refers into io->accepts, which the next confirm_accept may reallocate, so it is read before
  // the second handshake arrives.
  const AckTunnel& ack = f.io->accepts[0].first.at(0).as<AckTunnel>();
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(ack.mtu, 1472);
  EXPECT_EQ(ack.sequence, TempSeq(9));
  // A separate figure from the mtu of 1472 announced in the AckTunnel: the two must not be taken
  // for one another.
  EXPECT_EQ(f.tunnel->mtu(), 1460u);
  auto c = f.conn();
  f.io->accepts[0].second(std::shared_ptr<PackageConnection>(c));
  EXPECT_EQ(f.tunnel->state(), TS::active(f.t));
  EXPECT_EQ(f.tunnel->sequence(), TempSeq(9));

  // Not newer: answered with a refusal.
  ASSERT_TRUE(f.tunnel->on_tcp_interface(a, f.box({DynamicPackage(f.syn(8))})).has_value());
  // A refusal is an answer too: it goes out through confirm_accept with result 1, and
  // on_tcp_interface itself succeeds.
  ASSERT_EQ(f.io->accepts.size(), 2u);
  EXPECT_EQ(f.io->accepts[1].first.at(0).as<AckTunnel>().result, 1);

  // A handshake naming another device is refused outright.
  auto impostor = std::make_shared<Accepted>(secp_device(3).id);
  // The connection claims device 3 while the SynTunnel carries device 1. The mismatch is an error
  // of the call, unlike the refusal above.
  EXPECT_EQ(f.tunnel->on_tcp_interface(impostor, f.box({DynamicPackage(f.syn(20))})).error().code(),
            ZarvyErrorCode::InvalidInput);

  // A dead tunnel answers nothing.
  f.tunnel->reset();
  ASSERT_TRUE(f.tunnel->on_tcp_interface(a, f.box({DynamicPackage(f.syn(30))})).has_value());
  // Still the two from before: the call succeeds, but no third answer is asked for.
  EXPECT_EQ(f.io->accepts.size(), 2u);
}

TEST(TcpTunnelTest, ReverseConnectOnlyFromPreActiveAndEndedByTheConnectionBack) {
  Fixture f(0);
  EXPECT_FALSE(f.tunnel->connect().has_value()) << "a Connecting tunnel has no remote known alive";
  // A TcpSynConnection over an accepted connection: the remote is alive with its device's time.
  auto a = std::make_shared<Accepted>(f.link->remote_dev.id);
  protocol::TcpSynConnection tsyn{TempSeq(3), 0, 0, IncreaseId(1), f.link->local.id, f.link->remote_dev.device,
                                  std::nullopt, {}};
  ASSERT_TRUE(f.tunnel->on_tcp_interface(a, f.box({DynamicPackage(tsyn)})).has_value());
  EXPECT_EQ(f.tunnel->state(), TS::active(f.t)) << "PreActive reads as Active";
  EXPECT_EQ(f.link->handshakes, (std::vector{PackageCmdCode::TcpSynConnection})) << "handed to the streams";

  // The tunnel is now PreActive, and with port 0 the connect becomes a request that the remote
  // connect back. It stays pending until that callback runs or a connection arrives.
  ASSERT_TRUE(f.tunnel->connect().has_value());
  ASSERT_EQ(f.io->reverses.size(), 1u);
  EXPECT_EQ(f.tunnel->connect().error().msg(), "connector exists");
  // The connection back arrives first; the reverse call's late failure then changes nothing.
  ASSERT_TRUE(f.tunnel->on_tcp_interface(a, f.box({DynamicPackage(f.syn(4))})).has_value());
  // Index 0, because the TcpSynConnection above was handed on without asking for an answer through
  // confirm_accept.
  f.io->accepts.at(0).second(std::shared_ptr<PackageConnection>(f.conn()));
  EXPECT_EQ(f.tunnel->sequence(), TempSeq(4));
  // The tunnel is Active by now, so this failure belongs to a connector that is already over. In
  // the second fixture no connection came first, and there the same kind of failure ends the
  // tunnel.
  f.io->reverses[0](ZarvyError(ZarvyErrorCode::Timeout, "future has timed out"));
  EXPECT_EQ(f.tunnel->state(), TS::active(f.t));

  Fixture g(0);
  ASSERT_TRUE(g.tunnel->pre_active(5).has_value());
  ASSERT_TRUE(g.tunnel->connect().has_value());
  g.io->reverses.at(0)(ZarvyError(ZarvyErrorCode::NotFound, "device not cached"));
  EXPECT_EQ(g.tunnel->state(), TS::dead()) << "a failed reverse connect kills a PreActive tunnel";
}

}  // namespace
}  // namespace vesk_wuq::tcp
