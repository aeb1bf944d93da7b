// Two UDP interfaces of ours on 127.0.0.1 and 127.0.0.2, each behind the stack's package entry
// with recording handlers: what each kind of datagram becomes, the super-node-only rules both
// ways, simulated loss, hostile datagrams, the bind rules, and batched sends arriving as the
// same datagrams in the same order, with segmentation offload and without.
#include "vesk_wuq/interface/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <map>
#include <mutex>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/package_entry.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::udp {
namespace {

using protocol::DynamicPackage;
using protocol::Exchange;
using protocol::PackageCmdCode;
using protocol::PingTunnel;
using protocol::SnPing;
using protocol::SynTunnel;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

struct Recorder : OnUdpPackageBox, OnUdpRawData {
  struct Box {
    std::vector<PackageCmdCode> codes;
    DeviceId remote;
    Endpoint from;
  };
  mutable std::mutex mu;
  std::vector<Box> boxes;
  std::vector<std::pair<Bytes, DeviceId>> raws;

  ZarvyResult<void> on_udp_package_box(const UdpPackageBox& b) override {
    std::lock_guard l(mu);
    Box r{{}, b.box.remote, b.from};
    for (const auto& p : b.box.packages) r.codes.push_back(p.cmd_code());
    boxes.push_back(std::move(r));
    return {};
  }
  ZarvyResult<void> on_udp_raw_data(ByteSpan data, const UdpRawDataContext& ctx) override {
    std::lock_guard l(mu);
    raws.emplace_back(Bytes(data.begin(), data.end()), ctx.remote);
    return {};
  }
  size_t box_count() const {
    std::lock_guard l(mu);
    return boxes.size();
  }
  size_t raw_count() const {
    std::lock_guard l(mu);
    return raws.size();
  }
};

struct Node {
  TestDevice dev;
  Keystore store;
  std::shared_ptr<Recorder> tunnels = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> sn = std::make_shared<Recorder>();
  std::shared_ptr<StackPackageEntry> entry;
  std::shared_ptr<Interface> iface;

  Node(TestDevice d, IpAddr ip, UdpInterfaceConfig config = {})
      : dev(std::move(d)), store(dev.key, dev.device, dev.signer, KeystoreConfig{}) {
    entry = std::make_shared<StackPackageEntry>(store, dev.id, PackageEntryHandlers{tunnels, tunnels, sn, nullptr},
                                                [](std::function<void()> f) { std::thread(std::move(f)).detach(); });
    iface = *Interface::bind(Endpoint(Protocol::Udp, ip, 0), std::nullopt, std::nullopt, config);
    iface->start(entry);
  }
  ~Node() { iface->stop(); }
  Endpoint endpoint() const {
    return Endpoint(Protocol::Udp, iface->local().addr().ip(), iface->bound_port());
  }
};

SynTunnel syn_for(const Node& from, const Node& to) {
  return SynTunnel{0, 0, to.dev.id, TempSeq(42), from.dev.device, 1234};
}

// [Exchange, next] under a new key of `from` for `to`; `next` shares the Exchange's values.
protocol::PackageBox first_box(const Node& from, const Node& to, DynamicPackage next) {
  FoundKey k = *from.store.create_key(to.dev.device, true);
  Exchange ex = Exchange::from(syn_for(from, to), k.encrypted.bytes, k.key.mix_key);
  EXPECT_TRUE(ex.sign(*from.dev.signer).has_value());
  protocol::PackageBox box(to.dev.id, k.key);
  box.packages.push_back(ex);
  box.packages.push_back(std::move(next));
  return box;
}

const IpAddr kA = IpAddr::v4({127, 0, 0, 1});
const IpAddr kB = IpAddr::v4({127, 0, 0, 2});

TEST(UdpInterfaceTest, BoxesAndRawDataReachTheirHandlers) {
  Node a(secp_device(1), kA), b(secp_device(2), kB);
  // First box: the Exchange is verified off the receive thread, the key stored, the box routed
  // whole to the tunnel manager.
  ASSERT_TRUE(a.iface->send_box_to({}, first_box(a, b, syn_for(a, b)), b.endpoint()).has_value());
  ASSERT_TRUE(eventually([&] { return b.tunnels->box_count() == 1; }));
  {
    std::lock_guard l(b.tunnels->mu);
    EXPECT_EQ(b.tunnels->boxes[0].codes, (std::vector{PackageCmdCode::Exchange, PackageCmdCode::SynTunnel}));
    EXPECT_EQ(b.tunnels->boxes[0].remote, a.dev.id);
    EXPECT_EQ(b.tunnels->boxes[0].from, a.endpoint());
  }
  ASSERT_TRUE(b.store.get_key_by_remote(a.dev.id, false).has_value());

  // A later box under the now shared key, and raw data whose 8-byte header names that key.
  FoundKey k = *a.store.get_key_by_remote(b.dev.id, false);
  protocol::PackageBox ping(b.dev.id, k.key);
  ping.push(PingTunnel{7, 1, 0});
  ASSERT_TRUE(a.iface->send_box_to({}, ping, b.endpoint()).has_value());
  Bytes raw = {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'e', 'c', 'e'};
  auto sent = a.iface->send_raw_data_to(k.key, raw, b.endpoint());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, raw.size());
  EXPECT_NE(raw[0] & 0x80, 0);
  ASSERT_TRUE(eventually([&] { return b.tunnels->box_count() == 2 && b.tunnels->raw_count() == 1; }));
  std::lock_guard l(b.tunnels->mu);
  EXPECT_EQ(b.tunnels->boxes[1].codes, (std::vector{PackageCmdCode::PingTunnel}));
  EXPECT_EQ(b.tunnels->raws[0].first, (Bytes{'p', 'i', 'e', 'c', 'e'}));
  EXPECT_EQ(b.tunnels->raws[0].second, a.dev.id);
  EXPECT_EQ(b.sn->box_count(), 0u);
}

TEST(UdpInterfaceTest, SuperNodeOnlyInterfaceCarriesOnlySuperNodeTrafficBothWays) {
  UdpInterfaceConfig sn_only;
  sn_only.sn_only = true;
  Node a(secp_device(1), kA), b(secp_device(2), kB, sn_only);
  SynTunnel syn = syn_for(a, b);
  SnPing sn_ping{0, 0, TempSeq(42), b.dev.id, a.dev.id, a.dev.device, syn.send_time, std::nullopt, std::nullopt};

  // Refused ones first, so that an accepted box after them shows they were really dropped.
  ASSERT_TRUE(a.iface->send_box_to({}, first_box(a, b, syn), b.endpoint()).has_value());
  FoundKey k = *a.store.get_key_by_remote(b.dev.id, false);
  b.store.add_key(k.key, a.dev.id);  // as if confirmed: raw data under it is recognised
  Bytes raw(20, 1);
  ASSERT_TRUE(a.iface->send_raw_data_to(k.key, raw, b.endpoint()).has_value());
  protocol::PackageBox plain_syn(b.dev.id, k.key);
  plain_syn.push(syn);
  ASSERT_TRUE(a.iface->send_box_to({}, plain_syn, b.endpoint()).has_value());
  protocol::PackageBox ping(b.dev.id, k.key);
  ping.push(sn_ping);
  ASSERT_TRUE(a.iface->send_box_to({}, ping, b.endpoint()).has_value());
  ASSERT_TRUE(eventually([&] { return b.sn->box_count() == 1; }));
  EXPECT_EQ(b.tunnels->box_count(), 0u);
  EXPECT_EQ(b.tunnels->raw_count(), 0u);

  // Sending side.
  auto r = b.iface->send_box_to({}, plain_syn, a.endpoint());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::UnSupport);
  EXPECT_EQ(r.error().msg(), "interface is only for sn");
  auto rr = b.iface->send_raw_data_to(k.key, raw, a.endpoint());
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().code(), ZarvyErrorCode::UnSupport);
  EXPECT_TRUE(b.iface->send_box_to({}, ping, a.endpoint()).has_value());
}

TEST(UdpInterfaceTest, IsSnBoxLooksPastOneExchange) {
  TestDevice a = secp_device(1), b = secp_device(2);
  SynTunnel syn{0, 0, b.id, TempSeq(1), a.device, 1};
  SnPing ping{0, 0, TempSeq(1), b.id, a.id, std::nullopt, 1, std::nullopt, std::nullopt};
  Exchange ex = Exchange::from(syn, {}, AesKey());
  struct Case {
    std::vector<DynamicPackage> packages;
    bool sn;
  } cases[] = {
      {{ping}, true}, {{ex, ping}, true}, {{syn}, false}, {{ex, syn}, false}, {{ex}, false}, {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    protocol::PackageBox box(b.id, MixAesKey{});
    box.packages = cases[i].packages;
    EXPECT_EQ(is_sn_box(box), cases[i].sn) << i;
  }
}

TEST(UdpInterfaceTest, SimulatedLossDropsByRate) {
  struct Case {
    uint8_t rate;
    bool batch;
    size_t min_arrived, max_arrived;
  } cases[] = {{0, false, 200, 200}, {255, false, 0, 6},  // 255/256: about one in 256 gets through
               {0, true, 200, 200}, {255, true, 0, 6}};   // a batch drops single datagrams
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.rate) << (c.batch ? " batch" : " single"));
    UdpInterfaceConfig lossy;
    lossy.sim_loss_rate = c.rate;
    Node a(secp_device(1), kA, lossy), b(secp_device(2), kB);
    FoundKey k = *a.store.create_key(b.dev.device, true);
    b.store.add_key(k.key, a.dev.id);
    std::vector<Bytes> raws;
    for (int i = 0; i < 200; ++i) raws.emplace_back(16, uint8_t(i));
    std::vector<ZarvyResult<size_t>> results;
    if (c.batch) {
      std::vector<MutByteSpan> spans(raws.begin(), raws.end());
      results.assign(spans.size(), size_t{0});
      a.iface->send_raw_datas_to(k.key, spans, b.endpoint(), results);
    } else {
      for (auto& raw : raws) results.push_back(a.iface->send_raw_data_to(k.key, raw, b.endpoint()));
    }
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value());  // a dropped datagram still reports success
      EXPECT_EQ(*r, 16u);
    }
    // A marker through a loss-free interface: once it is in, everything sent before it is too.
    Node marker(secp_device(3), kA);
    FoundKey mk = *marker.store.create_key(b.dev.device, true);
    b.store.add_key(mk.key, marker.dev.id);
    Bytes m(9, 0);
    ASSERT_TRUE(marker.iface->send_raw_data_to(mk.key, m, b.endpoint()).has_value());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(b.tunnels->mu);
      for (const auto& r : b.tunnels->raws)
        if (r.second == marker.dev.id) return true;
      return false;
    }));
    size_t arrived = b.tunnels->raw_count() - 1;
    EXPECT_GE(arrived, c.min_arrived);
    EXPECT_LE(arrived, c.max_arrived);
  }
}

int raw_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  return fd;
}

void send_bytes(int fd, const Endpoint& to, ByteSpan data) {
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(to.addr(), ss);
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            static_cast<ssize_t>(data.size()));
}

// `data` as one offloaded send of datagrams of `segment` bytes (the last may be shorter); sent
// one by one where the kernel offers no offload.
void send_train(int fd, const Endpoint& to, ByteSpan data, uint16_t segment) {
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(to.addr(), ss);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  if (::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(data.size())) return;
  for (size_t at = 0; at < data.size(); at += segment) {
    send_bytes(fd, to, data.subspan(at, std::min<size_t>(segment, data.size() - at)));
  }
}

// A socket bound to `ip`: the budget of private-key work is counted per source.
int socket_from(const IpAddr& ip) {
  int fd = raw_socket(AF_INET);
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(vesk_base::SocketAddr(ip, 0), ss);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

// The captured lines: how many, counted by their start (what was written too often, should a
// check fail), and all of them whole.
struct Lines {
  size_t n = 0;
  std::string counts, all;
};
Lines lines_of(const vesk_base::log::CapturingSink& sink) {
  Lines out;
  std::map<std::string, size_t> by_line;
  for (const auto& l : sink.records()) {
    ++out.n;
    ++by_line[l.target + ": " + l.message.substr(0, 60)];
    out.all += l.target + ": " + l.message + "\n";
  }
  for (const auto& [line, n] : by_line) out.counts += std::to_string(n) + " " + line + "\n";
  return out;
}

TEST(UdpInterfaceTest, HostileDatagramsAreDroppedAndTheLoopGoesOn) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  Node a(secp_device(1), kA), b(secp_device(2), kB);
  int fd = raw_socket(AF_INET);
  send_bytes(fd, b.endpoint(), Bytes{});                    // empty: ignored
  send_bytes(fd, b.endpoint(), Bytes{0x80, 1, 2});           // raw bit, no room for a hash
  send_bytes(fd, b.endpoint(), Bytes(40, 0xFF));             // raw bit, unknown hash: not a box either
  send_bytes(fd, b.endpoint(), Bytes(100, 0x01));            // not a box
  send_bytes(fd, b.endpoint(), Bytes(kUdpBufferSize + 1, 0x01));  // cut by the buffer: dropped whole
  // A train of two datagrams each past the buffer, which receive offload hands over in one read:
  // each is dropped as it would be alone.
  send_train(fd, b.endpoint(), Bytes(2 * (kUdpBufferSize + 1), 0x01), kUdpBufferSize + 1);
  for (int i = 0; i < 50; ++i) send_bytes(fd, b.endpoint(), Bytes(64, uint8_t(i)));
  ::close(fd);
  ASSERT_TRUE(a.iface->send_box_to({}, first_box(a, b, syn_for(a, b)), b.endpoint()).has_value());
  ASSERT_TRUE(eventually([&] { return b.tunnels->box_count() == 1; }));
  auto errors = capture.sink().messages(vesk_base::log::Level::Error, "vesk_wuq::interface::udp");
  auto warns = capture.sink().messages(vesk_base::log::Level::Warn, "vesk_wuq::interface::udp");
  // One decode failure line per second at most, whatever the flood.
  ASSERT_GE(errors.size(), 1u);
  EXPECT_LE(errors.size() + warns.size(), 3u);
  EXPECT_NE(errors[0].find(" decode failed, from="), std::string::npos);
  EXPECT_EQ(b.tunnels->raw_count(), 0u);
}

// Datagrams under keys the device does not hold, as a stranger sends them at will (too short
// for a sealed key, sealed for another device's key, random bytes): 20,000 of them write a few
// lines a second, not one or two each, and a good box behind them still gets through.
TEST(UdpInterfaceTest, DatagramsUnderAKeyNotHeldWriteALineASecond) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "rsa" : "secp256k1");
    capture.sink().clear();
    Node a(secp_device(1), kA), b(rsa ? testing::rsa_device(2048, 2) : secp_device(2), kB);
    Node other(rsa ? testing::rsa_device(1024, 3) : secp_device(3), IpAddr::v4({127, 0, 0, 4}));
    const Bytes sealed_for_other = [&] {
      Bytes buf(kUdpBufferSize);
      protocol::PackageBoxEncodeContext ctx;
      ctx.minute = protocol::unix_minute(vesk_base::real_clock());
      auto rest = protocol::encode_udp_box(first_box(a, other, syn_for(a, other)), buf, ctx);
      EXPECT_TRUE(rest.has_value());
      buf.resize(buf.size() - rest->size());
      return buf;
    }();
    Bytes random(300);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
    const Bytes kinds[] = {Bytes(20, 0x02), sealed_for_other, random};
    int fd = socket_from(IpAddr::v4({127, 0, 0, 3}));
    for (int i = 0; i < 20000; ++i) send_bytes(fd, b.endpoint(), kinds[i % 3]);
    ::close(fd);
    // Again until it arrives: the flood may have filled the socket's buffer for a while.
    auto good = first_box(a, b, syn_for(a, b));
    ASSERT_TRUE(eventually([&] {
      (void)a.iface->send_box_to({}, good, b.endpoint());
      return b.tunnels->box_count() > 0;
    }));
    const Lines lines = lines_of(capture.sink());
    EXPECT_LT(lines.n, 100u) << lines.counts;
    EXPECT_NE(lines.all.find(" decode failed, from="), std::string::npos) << lines.all;
    EXPECT_NE(lines.all.find("more not logged"), std::string::npos) << lines.all;
  }
}

// Datagrams too short to name a key, alone and as trains of one-byte datagrams sent with one
// call each: the decoders' own short-buffer lines come once a second like the receive path's,
// not one per datagram, and a known peer is still answered behind them.
TEST(UdpInterfaceTest, DatagramsShorterThanAKeyNameWriteALineASecond) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  Node a(secp_device(1), kA), b(secp_device(2), kB);
  ASSERT_TRUE(a.iface->send_box_to({}, first_box(a, b, syn_for(a, b)), b.endpoint()).has_value());
  ASSERT_TRUE(eventually([&] { return b.tunnels->box_count() == 1; }));
  capture.sink().clear();

  int fd = socket_from(IpAddr::v4({127, 0, 0, 3}));
  uint32_t seed = 12345;
  auto next_byte = [&] {
    seed = seed * 1103515245 + 12345;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int i = 0; i < 10000; ++i) {
    Bytes d(1 + i % 7);
    for (auto& byte : d) byte = next_byte();
    send_bytes(fd, b.endpoint(), d);
  }
  for (int i = 0; i < 1000; ++i) {
    Bytes train(64);
    for (auto& byte : train) byte = next_byte();
    send_train(fd, b.endpoint(), train, 1);
  }
  ::close(fd);

  // The known peer, under the key it already shares; again until it arrives, as the flood may
  // have filled the socket's buffer for a while.
  FoundKey k = *a.store.get_key_by_remote(b.dev.id, false);
  protocol::PackageBox ping(b.dev.id, k.key);
  ping.push(PingTunnel{7, 1, 0});
  ASSERT_TRUE(eventually([&] {
    (void)a.iface->send_box_to({}, ping, b.endpoint());
    return b.tunnels->box_count() > 1;
  }));
  const Lines lines = lines_of(capture.sink());
  EXPECT_LT(lines.n, 100u) << lines.counts;
  EXPECT_NE(lines.all.find("not enough buffer for decode KeyMixHash"), std::string::npos) << lines.all;
}

TEST(UdpInterfaceTest, ExchangeWithABadSignatureIsDroppedAndItsKeyNotStored) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  Node a(secp_device(1), kA), b(secp_device(2), kB);
  auto box = first_box(a, b, syn_for(a, b));
  box.packages[0].as_mut<Exchange>().seq_key_sign = vesk_base::Signature();
  EXPECT_TRUE(a.iface->send_box_to({}, box, b.endpoint()).has_value());
  ASSERT_TRUE(eventually([&] {
    return !capture.sink().messages(vesk_base::log::Level::Warn, "vesk_wuq::interface::udp").empty();
  }));
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Warn, "vesk_wuq::interface::udp")[0],
            b.iface->to_string() + " exchg verify failed, from " + a.endpoint().to_string() + ".");
  EXPECT_EQ(b.tunnels->box_count(), 0u);
  EXPECT_FALSE(b.store.get_key_by_remote(a.dev.id, false).has_value());
}

TEST(UdpInterfaceTest, UpdateOuterSetsKeepsAndResets) {
  auto iface = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
  Endpoint e1(Protocol::Udp, IpAddr::v4({1, 2, 3, 4}), 5);
  Endpoint e2(Protocol::Udp, IpAddr::v4({1, 2, 3, 4}), 6);
  struct Step {
    Endpoint e;
    UpdateOuterResult r;
  } steps[] = {{e1, UpdateOuterResult::Update}, {e1, UpdateOuterResult::None}, {e2, UpdateOuterResult::Reset}};
  for (const auto& s : steps) EXPECT_EQ(iface->update_outer(s.e), s.r) << s.e.to_string();
  EXPECT_EQ(iface->outer(), e2);
}

TEST(UdpInterfaceTest, BindRules) {
  // IPv6: bound on [::] whatever address was given, V6ONLY (an IPv4 socket takes the same port),
  // and the given endpoint is what the interface reports.
  // Other programs of the machine may hold the IPv4 side of a port: a few tries tell that from a
  // dual-stack socket, which fails every one.
  Endpoint doc(Protocol::Udp, *IpAddr::parse("2001:db8::1"), 0);
  ZarvyResult<std::shared_ptr<Interface>> v6 = ZarvyError(ZarvyErrorCode::Failed, "not tried");
  bool v4_free = false;
  for (int i = 0; i < 20 && !v4_free; ++i) {
    v6 = Interface::bind(doc, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(v6.has_value()) << v6.error().to_string();
    v4_free = Interface::bind(Endpoint(Protocol::Udp, IpAddr::v4({0, 0, 0, 0}), (*v6)->bound_port()), std::nullopt,
                              std::nullopt, {})
                  .has_value();
  }
  EXPECT_TRUE(v4_free) << "V6ONLY leaves the IPv4 port free";
  uint16_t port = (*v6)->bound_port();
  EXPECT_EQ((*v6)->local(), doc);
  EXPECT_GT((*v6)->granted_recv_buffer(), 0);
  auto again = Interface::bind(Endpoint(Protocol::Udp, *IpAddr::parse("::1"), port), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ZarvyErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "bind port failed");

  // A datagram to [::1] reaches the interface bound for another address.
  struct Counter : UdpReceiver {
    Keystore store;
    std::atomic<int> boxes{0};
    explicit Counter(const TestDevice& d) : store(d.key, d.device, d.signer, KeystoreConfig{}) {}
    const Keystore& keystore() const override { return store; }
    ZarvyResult<void> on_udp_package_box(const UdpPackageBox&) override { return {}; }
    ZarvyResult<void> on_udp_raw_data(ByteSpan, const UdpRawDataContext&) override { return {}; }
    void on_udp_exchange_box(UdpPackageBox) override { ++boxes; }
  };
  TestDevice dev = secp_device(2);
  auto counter = std::make_shared<Counter>(dev);
  (*v6)->start(counter);
  Keystore sender(secp_device(1).key, secp_device(1).device, secp_device(1).signer, KeystoreConfig{});
  FoundKey k = *sender.create_key(dev.device, true);
  SynTunnel syn{0, 0, dev.id, TempSeq(1), secp_device(1).device, 1};
  Exchange ex = Exchange::from(syn, k.encrypted.bytes, k.key.mix_key);
  ASSERT_TRUE(ex.sign(*secp_device(1).signer).has_value());
  protocol::PackageBox box(dev.id, k.key);
  box.push(ex).push(syn);
  auto from6 = *Interface::bind(Endpoint(Protocol::Udp, *IpAddr::parse("::1"), 0), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(from6->send_box_to({}, box, Endpoint(Protocol::Udp, *IpAddr::parse("::1"), port)).has_value());
  EXPECT_TRUE(eventually([&] { return counter->boxes.load() == 1; }));
  (*v6)->stop();

  // IPv4: a SysDefault endpoint binds 0.0.0.0 (reachable on 127.0.0.2 too); a taken port fails
  // with the system's error.
  Endpoint any(Protocol::Udp, kA, 0);
  any.set_scope(vesk_base::EndpointScope::SysDefault);
  auto sys = *Interface::bind(any, std::nullopt, std::nullopt, {});
  auto counter4 = std::make_shared<Counter>(dev);
  sys->start(counter4);
  ASSERT_TRUE(from6.get() != nullptr);
  auto from4 = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(from4->send_box_to({}, box, Endpoint(Protocol::Udp, kB, sys->bound_port())).has_value());
  EXPECT_TRUE(eventually([&] { return counter4->boxes.load() == 1; }));
  auto taken = Interface::bind(Endpoint(Protocol::Udp, kA, sys->bound_port()), std::nullopt, std::nullopt, {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().code(), ZarvyErrorCode::AlreadyExists);
  sys->stop();
}

// A plain socket on 127.0.0.2 that reads what arrives, with room for every datagram of a test.
struct Sink {
  int fd = raw_socket(AF_INET);
  Endpoint at;
  Sink() {
    const int big = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    at = Endpoint(Protocol::Udp, interface_internal::from_sockaddr(ss));
  }
  ~Sink() { ::close(fd); }
  // The next `n` datagrams, each whole; fewer when none comes for a generous while.
  std::vector<Bytes> take(size_t n) {
    std::vector<Bytes> got;
    std::vector<uint8_t> buf(70000);
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
      if (r < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + r);
    }
    return got;
  }
};

// Datagrams of the given sizes, each telling its place by its bytes.
std::vector<Bytes> numbered(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i]);
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<size_t> repeat(size_t size, size_t n, std::vector<size_t> tail = {}) {
  std::vector<size_t> v(n, size);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST(UdpInterfaceTest, BatchArrivesAsTheSameDatagramsInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"mixed sizes", {1200, 1200, 1200, 40, 1200, 1300, 1300, 0, 700, 1472, 1472, 1471, 1473, 9000, 9000, 5}},
      // More than one system call, and more than the kernel segments in one super-datagram.
      {"past the batch and segment limits", repeat(1292, 200, {100})},
      // 45 full segments exceed 64 KiB: the run is cut there.
      {"past 64 KiB", repeat(1472, 90)},
      {"equal runs with shorter ends", {1000, 1000, 999, 1000, 1000, 1000, 1, 64, 64, 64}},
  };
  for (bool offload : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (offload ? ", offload" : ", sendmmsg"));
      auto iface = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
      const bool had_offload = iface->segmentation_offload();
      if (offload && !had_offload) {
        std::printf("the kernel offers no UDP segmentation offload: the offload case runs as sendmmsg\n");
      }
      if (!offload) iface->disable_segmentation_offload();
      Sink sink;
      std::vector<Bytes> sent = numbered(c.sizes);
      std::vector<ByteSpan> spans(sent.begin(), sent.end());
      std::vector<ZarvyResult<size_t>> results(spans.size(), size_t{0});
      iface->send_bufs_to(spans, sink.at, results);
      for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().to_string();
        EXPECT_EQ(*results[i], sent[i].size()) << i;
      }
      EXPECT_EQ(sink.take(sent.size()), sent);
      // Nothing here makes the kernel refuse the offload.
      EXPECT_EQ(iface->segmentation_offload(), offload && had_offload);
    }
  }
}

TEST(UdpInterfaceTest, BatchReportsEachDatagramAsASingleSendWould) {
  auto bound = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
  // A port nobody listens on: a send on an unconnected socket succeeds, as a single one does.
  const Endpoint closed(Protocol::Udp, kA, bound->bound_port());
  bound.reset();
  struct Case {
    const char* name;
    Endpoint to;
  } cases[] = {
      {"closed port", closed},
      {"port 0", Endpoint(Protocol::Udp, kB, 0)},
      {"IPv6 remote of an IPv4 socket", Endpoint(Protocol::Udp, IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 1}), 9)},
  };
  for (bool offload : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (offload ? ", offload" : ", sendmmsg"));
      auto iface = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
      const bool had_offload = iface->segmentation_offload();
      if (!offload) iface->disable_segmentation_offload();
      std::vector<Bytes> sent = numbered(repeat(1000, 70, {10}));
      std::vector<ByteSpan> spans(sent.begin(), sent.end());
      std::vector<ZarvyResult<size_t>> results(spans.size(), size_t{0});
      iface->send_bufs_to(spans, c.to, results);
      for (size_t i = 0; i < results.size(); ++i) {
        auto single = iface->send_buf_to(spans[i], c.to);
        ASSERT_EQ(results[i].has_value(), single.has_value()) << i;
        if (single) {
          EXPECT_EQ(*results[i], *single) << i;
        } else {
          EXPECT_EQ(results[i].error().to_string(), single.error().to_string()) << i;
        }
      }
      // A refused destination is the destination's fault, not the offload's.
      EXPECT_EQ(iface->segmentation_offload(), offload && had_offload);
    }
  }
  // A datagram too big for UDP fails alone in the middle of a batch: the system call that meets
  // it sends fewer than asked, and the ones after it still go.
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "sendmmsg");
    auto iface = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
    if (!offload) iface->disable_segmentation_offload();
    Sink sink;
    std::vector<Bytes> sent = numbered({500, 500, 500, 70000, 500, 20});
    std::vector<ByteSpan> spans(sent.begin(), sent.end());
    std::vector<ZarvyResult<size_t>> results(spans.size(), size_t{0});
    iface->send_bufs_to(spans, sink.at, results);
    auto single = iface->send_buf_to(spans[3], sink.at);
    ASSERT_FALSE(single.has_value());
    ASSERT_FALSE(results[3].has_value());
    EXPECT_EQ(results[3].error().to_string(), single.error().to_string());
    sent.erase(sent.begin() + 3);
    for (size_t i : {0, 1, 2, 4, 5}) EXPECT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(sink.take(sent.size()), sent);
  }
}

TEST(UdpInterfaceTest, BatchesOfBoxesAndRawDataReachTheirHandlersInOrder) {
  Node a(secp_device(1), kA), b(secp_device(2), kB);
  FoundKey k = *a.store.create_key(b.dev.device, true);
  b.store.add_key(k.key, a.dev.id);
  std::vector<protocol::PackageBox> boxes;
  for (uint32_t i = 0; i < 100; ++i) {
    boxes.emplace_back(b.dev.id, k.key);
    boxes.back().push(PingTunnel{i, 1, 0});
  }
  std::vector<ZarvyResult<size_t>> results(boxes.size(), size_t{0});
  a.iface->send_boxes_to({}, boxes, b.endpoint(), results);
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::vector<Bytes> raws = numbered(repeat(1300, 100, {20}));
  for (auto& r : raws) r.insert(r.begin(), 8, 0);  // the header's room
  std::vector<MutByteSpan> spans(raws.begin(), raws.end());
  results.assign(spans.size(), size_t{0});
  a.iface->send_raw_datas_to(k.key, spans, b.endpoint(), results);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().to_string();
    EXPECT_EQ(*results[i], raws[i].size());
  }
  ASSERT_TRUE(eventually([&] { return b.tunnels->box_count() == 100 && b.tunnels->raw_count() == raws.size(); }));
  {
    std::lock_guard l(b.tunnels->mu);
    for (size_t i = 0; i < raws.size(); ++i) {
      EXPECT_EQ(b.tunnels->raws[i].first, Bytes(raws[i].begin() + 8, raws[i].end())) << i;
    }
  }
  // A train from a plain socket: equal datagrams and a shorter last, under a's key, then c's,
  // then a name no key has, then a's again. Each is cut out of the coalesced read as its own
  // datagram; those under one key go on together, told by their key's device; the stranger is
  // taken as a box and fails to decode.
  if (!b.iface->receive_offload()) std::printf("the kernel offers no UDP receive offload: trains arrive one by one\n");
  Node c(secp_device(3), kA);
  FoundKey kc = *c.store.create_key(b.dev.device, true);
  b.store.add_key(kc.key, c.dev.id);
  auto header = [](const FoundKey& key) {
    const KeyMixHash mix = key.key.mix_key.mix_hash(protocol::unix_minute(vesk_base::real_clock()));
    Bytes h(mix.data(), mix.data() + KeyMixHash::kLen);
    h[0] |= 0x80;  // raw data
    return h;
  };
  const Bytes stranger(KeyMixHash::kLen, 0xFF);
  const std::vector<std::pair<Bytes, std::optional<DeviceId>>> senders = {
      {header(k), a.dev.id}, {header(k), a.dev.id}, {header(kc), c.dev.id}, {header(kc), c.dev.id},
      {stranger, std::nullopt}, {header(k), a.dev.id}, {header(k), a.dev.id}};
  std::vector<Bytes> parts = numbered(repeat(900, senders.size() - 1, {17}));
  Bytes train;
  std::vector<std::pair<Bytes, DeviceId>> expected;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (senders[i].second) expected.emplace_back(parts[i], *senders[i].second);
    parts[i].insert(parts[i].begin(), senders[i].first.begin(), senders[i].first.end());
    train.insert(train.end(), parts[i].begin(), parts[i].end());
  }
  int fd = raw_socket(AF_INET);
  send_train(fd, b.endpoint(), train, 908);
  ::close(fd);
  const size_t before = raws.size();
  ASSERT_TRUE(eventually([&] { return b.tunnels->raw_count() == before + expected.size(); }));
  std::lock_guard l(b.tunnels->mu);
  const std::vector<std::pair<Bytes, DeviceId>> got(b.tunnels->raws.begin() + ptrdiff_t(before), b.tunnels->raws.end());
  EXPECT_EQ(got, expected);
}

TEST(UdpInterfaceTest, ThreadEndsOnStopAndWhenTheReceiverIsGone) {
  TestDevice dev = secp_device(2);
  struct Nothing : UdpReceiver {
    Keystore store;
    explicit Nothing(const TestDevice& d) : store(d.key, d.device, d.signer, KeystoreConfig{}) {}
    const Keystore& keystore() const override { return store; }
    ZarvyResult<void> on_udp_package_box(const UdpPackageBox&) override { return {}; }
    ZarvyResult<void> on_udp_raw_data(ByteSpan, const UdpRawDataContext&) override { return {}; }
    void on_udp_exchange_box(UdpPackageBox) override {}
  };
  auto receiver = std::make_shared<Nothing>(dev);
  std::weak_ptr<Interface> weak;
  {
    auto iface = *Interface::bind(Endpoint(Protocol::Udp, kA, 0), std::nullopt, std::nullopt, {});
    weak = iface;
    iface->start(receiver);
    receiver.reset();
    int fd = raw_socket(AF_INET);
    send_bytes(fd, Endpoint(Protocol::Udp, kA, iface->bound_port()), Bytes{1});
    ::close(fd);
  }
  // The thread held the last handle and let it go once the receiver was found gone.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace vesk_wuq::udp
