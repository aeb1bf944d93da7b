/*
 * Drives a ProxyDouble over real loopback sockets: Asker devices send it SynProxies and collect
 * the AckProxies, then plain Flow sockets carry single bytes through the relay endpoint an ack
 * names. The asks have to come before the flows, because a relay admits only the addresses the
 * SynProxies came from. Acks and counters change on other threads, so the tests wait with
 * eventually before they read them.
 */
#include "vesk_wuq/testing/proxy_double.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/protocol/v0/proxy.h"
#include "vesk_wuq/stack/package_entry.h"
#include "vesk_wuq/testing/weak_boxes.h"

namespace vesk_wuq::testing {
namespace {

using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;

Endpoint udp_at(uint8_t last) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), 0); }

// A device that asks the proxy over a real interface and records the answers.
struct Asker : udp::OnUdpPackageBox {
  TestDevice dev = secp_device(1);
  std::unique_ptr<Keystore> keystore;
  std::shared_ptr<StackPackageEntry> entry;
  std::shared_ptr<udp::Interface> iface;
  // Guards acks, which the interface's callback fills while the test's thread reads.
  std::mutex mu;
  std::vector<protocol::AckProxy> acks;

  // The interface starts last, once the entry it delivers to is complete. The asker owns that
  // entry, so a strong reference back from its handler would keep both alive forever.
  static std::shared_ptr<Asker> open(uint8_t n, uint8_t ip_last) {
    auto a = std::make_shared<Asker>();
    a->dev = secp_device(n);
    a->keystore = std::make_unique<Keystore>(a->dev.key, a->dev.device, a->dev.signer, KeystoreConfig{});
    a->iface = udp::Interface::bind(udp_at(ip_last), std::nullopt, std::nullopt, UdpInterfaceConfig{}).value();
    a->entry = std::make_shared<StackPackageEntry>(*a->keystore, a->dev.id, PackageEntryHandlers{nullptr, nullptr, nullptr, weak_boxes(a)},
                                                   [](std::function<void()> f) { f(); });
    a->iface->start(a->entry);
    return a;
  }
  // Stops the interface while the keystore, the mutex and the acks that its callbacks use still
  // exist.
  ~Asker() override { iface->stop(); }

  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox& box) override {
    std::lock_guard lock(mu);
    for (const auto& p : box.box.packages) {
      if (const auto* ack = p.get_if<protocol::AckProxy>()) acks.push_back(*ack);
    }
    return {};
  }
  // The latest answer, copied under the lock since the vector may grow meanwhile; nothing until
  // one has arrived.
  std::optional<protocol::AckProxy> ack() {
    std::lock_guard lock(mu);
    if (acks.empty()) return std::nullopt;
    return acks.back();
  }

  // SynProxy(seq, to, mix) under a new key for the proxy, with its Exchange.
  void ask(const ProxyDouble& proxy, TempSeq seq, const DeviceId& to, const AesKey& mix) {
    auto key = keystore->create_key(proxy.device(), true).value();
    protocol::SynProxy syn{0, 0, seq, to, 0, dev.device, mix};
    protocol::PackageBox box(proxy.id(), key.key);
    // An unconfirmed key is not yet known to the proxy, so an Exchange with the key's encrypted
    // bytes goes into the box ahead of the SynProxy.
    if (key.encrypted.is_unconfirmed()) {
      auto ex = protocol::Exchange::from(syn, vesk_base::zarvy_time_now(), key.encrypted.bytes, key.key.mix_key);
      ASSERT_TRUE(ex.sign(*dev.signer).has_value());
      box.push(std::move(ex));
    }
    box.push(syn);
    ASSERT_TRUE(iface->send_box_to(protocol::PackageBoxEncodeContext{}, box, proxy.command_endpoint()).has_value());
  }
};

// A plain socket: the flow a device's tunnel opens to the relay, on a port of its own.
struct Flow {
  int fd = -1;
  explicit Flow(uint8_t ip_last) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = interface_internal::to_sockaddr(udp_at(ip_last).addr(), ss);
    // Bound before the first send, because the relay judges a datagram by its source address.
    // EXPECT is used as a constructor cannot contain the returning ASSERT.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
  ~Flow() { ::close(fd); }
  void send(const Endpoint& to, uint8_t byte) {
    sockaddr_storage ss{};
    socklen_t len = interface_internal::to_sockaddr(to.addr(), ss);
    ASSERT_EQ(::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1);
  }
  // The next byte received within a generous bound, or nothing.
  std::optional<uint8_t> receive(int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both count as nothing received; with ms = 0 only a datagram
    // already queued is seen.
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    uint8_t b = 0;
    if (::recv(fd, &b, 1, 0) != 1) return std::nullopt;
    return b;
  }
};

// Built anew for each test, so the proxy's counters start at zero. Both askers pass the same mix,
// which together with an equal sequence makes them one pair.
struct ProxyDoubleTest : ::testing::Test {
  std::shared_ptr<ProxyDouble> proxy = ProxyDouble::open(secp_device(8), udp_at(1)).value();
  std::shared_ptr<Asker> a = Asker::open(1, 2);
  std::shared_ptr<Asker> b = Asker::open(2, 3);
  AesKey mix = AesKey::random();
};

TEST_F(ProxyDoubleTest, BothEndsOfOnePairGetOneRelayAnotherMixKeyAnother) {
  a->ask(*proxy, TempSeq(7), b->dev.id, mix);
  b->ask(*proxy, TempSeq(7), a->dev.id, mix);
  ASSERT_TRUE(eventually([&] { return a->ack() && b->ack(); }));
  auto ack_a = *a->ack(), ack_b = *b->ack();
  EXPECT_EQ(ack_a.seq, TempSeq(7));
  EXPECT_EQ(ack_a.to_peer_id, b->dev.id);
  EXPECT_EQ(ack_b.to_peer_id, a->dev.id);
  EXPECT_FALSE(ack_a.err.has_value());
  ASSERT_TRUE(ack_a.proxy_endpoint && ack_b.proxy_endpoint);
  EXPECT_EQ(*ack_a.proxy_endpoint, *ack_b.proxy_endpoint);
  EXPECT_TRUE(ack_a.proxy_endpoint->is_udp());
  EXPECT_NE(ack_a.proxy_endpoint->addr().port(), proxy->command_endpoint().addr().port());

  // The same sequence under another connection's key is another pair.
  auto c = Asker::open(3, 4);
  // Three SynProxies now make two pairs, sequence 7 with mix and sequence 7 with the random key,
  // hence two relays below.
  c->ask(*proxy, TempSeq(7), a->dev.id, AesKey::random());
  ASSERT_TRUE(eventually([&] { return c->ack().has_value(); }));
  ASSERT_TRUE(c->ack()->proxy_endpoint);
  EXPECT_NE(*c->ack()->proxy_endpoint, *ack_a.proxy_endpoint);
  EXPECT_EQ(proxy->relay_count(), 2u);
  EXPECT_EQ(proxy->syn_count(), 3u);
}

TEST_F(ProxyDoubleTest, RelaysBothWaysBetweenTheEndsAndDropsEveryoneElse) {
  a->ask(*proxy, TempSeq(9), b->dev.id, mix);
  b->ask(*proxy, TempSeq(9), a->dev.id, mix);
  ASSERT_TRUE(eventually([&] { return a->ack() && b->ack(); }));
  Endpoint relay = *a->ack()->proxy_endpoint;

  // The flows come from other ports than the SynProxies, as behind a router that maps each
  // flow to a port of its own.
  Flow fa(2), fb(3), stranger(5), late(2);
  fa.send(relay, 1);  // no peer yet: dropped
  // Waiting here makes sure the relay has taken fa as one end before fb speaks.
  ASSERT_TRUE(eventually([&] { return proxy->dropped() == 1; }));
  fb.send(relay, 2);
  EXPECT_EQ(fa.receive(), 2);
  fa.send(relay, 3);
  EXPECT_EQ(fb.receive(), 3);

  stranger.send(relay, 4);  // an address that never asked
  late.send(relay, 5);      // an admitted address, but both ends are taken
  // One early datagram plus these two makes 3. Both are judged before byte 6 goes out, so a leaked
  // one would reach fa first.
  ASSERT_TRUE(eventually([&] { return proxy->dropped() == 3; }));
  fb.send(relay, 6);
  EXPECT_EQ(fa.receive(), 6);  // nothing of the two dropped ones came in between
  // Bytes 2, 3 and 6 were carried.
  EXPECT_TRUE(eventually([&] { return proxy->relayed() == 3; }));
  EXPECT_FALSE(stranger.receive(0).has_value());
}

TEST_F(ProxyDoubleTest, RefusingAnswersWithTheCodeAlone) {
  proxy->set_refuse(ZarvyErrorCode::Reject);
  a->ask(*proxy, TempSeq(3), b->dev.id, mix);
  ASSERT_TRUE(eventually([&] { return a->ack().has_value(); }));
  EXPECT_EQ(a->ack()->seq, TempSeq(3));
  EXPECT_EQ(a->ack()->err, ZarvyErrorCode::Reject);
  EXPECT_FALSE(a->ack()->proxy_endpoint.has_value());
  // A refused request reserves nothing.
  EXPECT_EQ(proxy->relay_count(), 0u);
}

}  // namespace
}  // namespace vesk_wuq::testing
