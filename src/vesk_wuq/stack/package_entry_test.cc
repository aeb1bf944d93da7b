// The stack's package entry without sockets: which handler each kind of box reaches, when the
// key an Exchange brings is stored, and the bound on Exchange checks in flight.
#include "vesk_wuq/stack/package_entry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using protocol::DynamicPackage;
using vesk_base::Endpoint;
using protocol::Exchange;
using protocol::PackageCmdCode;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

// Implements both receiver interfaces so that one object can stand as tunnel_manager and
// tunnel_raw_data. The counts are plain ints, which is enough because the tests run every job on
// their own thread.
struct Counter : udp::OnUdpPackageBox, udp::OnUdpRawData {
  int boxes = 0, raws = 0;
  ZarvyResult<void> on_udp_package_box(const udp::UdpPackageBox&) override {
    ++boxes;
    return {};
  }
  ZarvyResult<void> on_udp_raw_data(ByteSpan, const udp::UdpRawDataContext&) override {
    ++raws;
    return {};
  }
};

struct Fixture {
  TestDevice local = secp_device(2), remote = secp_device(1);
  // The entry is built from this store, and the tests look keys up here afterwards, so they rely
  // on both seeing the same keys.
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  std::shared_ptr<Counter> tunnels = std::make_shared<Counter>(), sn = std::make_shared<Counter>(),
                           proxy = std::make_shared<Counter>();
  // Jobs wait here until a test runs them, which keeps their slots taken for as long as the test
  // wants. Declared before entry, whose spawn function appends to it through the captured this; a
  // Fixture must therefore stay where it was built.
  std::vector<std::function<void()>> jobs;
  std::shared_ptr<StackPackageEntry> entry = std::make_shared<StackPackageEntry>(
      store, local.id, PackageEntryHandlers{tunnels, tunnels, sn, proxy},
      [this](std::function<void()> f) { jobs.push_back(std::move(f)); }, 2);

  // Every box names remote as its sender and has a null interface. Direct routing never reads the
  // interface, but the warnings of on_udp_exchange_box do, so a test of that path must set one
  // first.
  udp::UdpPackageBox box(std::vector<DynamicPackage> packages) {
    protocol::PackageBox b(remote.id, MixAesKey{AesKey::random(), AesKey::random()});
    b.packages = std::move(packages);
    return udp::UdpPackageBox{std::move(b), nullptr, Endpoint()};
  }
};

TEST(StackPackageEntryTest, RoutesByTheFirstPackageAfterAnExchange) {
  Fixture f;
  protocol::SynTunnel syn{0, 0, f.local.id, TempSeq(1), f.remote.device, 1};
  protocol::SnPing ping{0, 0, TempSeq(1), f.local.id, f.remote.id, std::nullopt, 1, std::nullopt, std::nullopt};
  protocol::SynProxy syn_proxy{0, 0, TempSeq(1), f.local.id, 0, f.remote.device, AesKey()};
  protocol::SessionData data;
  // Left unsigned: these cases call on_udp_package_box directly, where no signature is checked and
  // the key is stored regardless.
  Exchange ex = Exchange::from(syn, {}, AesKey());
  struct Case {
    const char* name;
    std::vector<DynamicPackage> packages;
    int tunnels, sn, proxy;
    // Two separate expectations: a box of Exchanges alone returns an error, yet its key is stored.
    bool key_stored, ok;
  } cases[] = {
      {"[Exchange, SnPing]", {ex, ping}, 0, 1, 0, true, true},
      {"[SynProxy]", {syn_proxy}, 0, 0, 1, false, true},
      {"[Exchange, SessionData]", {ex, data}, 1, 0, 0, true, true},
      {"[SynTunnel]", {syn}, 1, 0, 0, false, true},
      {"[Exchange]", {ex}, 0, 0, 0, true, false},
      {"[Exchange, Exchange]", {ex, ex}, 0, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so counts start at zero and a key stored by an earlier case
    // cannot satisfy this one.
    Fixture g;
    auto b = g.box(c.packages);
    auto r = g.entry->on_udp_package_box(b);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().msg(), "package box without package");
    }
    EXPECT_EQ(g.tunnels->boxes, c.tunnels);
    EXPECT_EQ(g.sn->boxes, c.sn);
    EXPECT_EQ(g.proxy->boxes, c.proxy);
    EXPECT_EQ(g.store.get_key_by_remote(g.remote.id, false).has_value(), c.key_stored);
  }
}

TEST(StackPackageEntryTest, ExchangeChecksInFlightAreBounded) {
  Fixture f;
  protocol::SynTunnel syn{0, 0, f.local.id, TempSeq(1), f.remote.device, 1};
  // A real interface, since both dropped and failed boxes log its name. Port 0 lets the system
  // choose a free one.
  auto iface = *udp::Interface::bind(Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 0),
                                     std::nullopt, std::nullopt, {});
  // The fixture's bound is 2: the first two boxes read 0 and 1 and are queued, the other three
  // each read 2 and put the count back to 2.
  for (int i = 0; i < 5; ++i) {
    auto b = f.box({Exchange::from(syn, {}, AesKey()), syn});
    b.interface = iface;
    f.entry->on_udp_exchange_box(std::move(b));
  }
  EXPECT_EQ(f.jobs.size(), 2u);  // the rest were dropped
  EXPECT_EQ(f.entry->verifying(), 2u);
  for (auto& j : f.jobs) j();  // unsigned Exchanges: both fail their check
  EXPECT_EQ(f.entry->verifying(), 0u);
  // Each box also carries a SynTunnel, which would have reached the tunnel counter had the check
  // passed; zero here and no stored key show that a failed check stops both steps.
  EXPECT_EQ(f.tunnels->boxes, 0);
  EXPECT_FALSE(f.store.get_key_by_remote(f.remote.id, false).has_value());
}

}  // namespace
}  // namespace vesk_wuq
