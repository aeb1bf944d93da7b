// The proxy lists and what the proxy manager refuses of the boxes routed to it.
#include "vesk_wuq/pn/client/manager.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/v0/proxy.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using vesk_wuq::testing::secp_device;

// Covers three rules at once: a repeated add is harmless, a passive proxy also appears in the
// active list, and an active one does not appear in the passive list.
TEST(ProxyManagerTest, PassiveProxiesAreActiveTooAndListedOnce) {
  vesk_base::testing::ManualClock clock;
  DeviceCache cache(DeviceCacheConfig{}, clock);
  // The empty weak pointer is enough because adding and listing never use the tunnel manager.
  ProxyManager pn(cache, {});
  auto a = secp_device(61), b = secp_device(62);
  ASSERT_TRUE(pn.add_active_proxy(a.device));
  ASSERT_TRUE(pn.add_active_proxy(a.device));
  ASSERT_TRUE(pn.add_passive_proxy(b.device));
  std::vector<DeviceId> both = {a.id, b.id};
  // The lists come back in id order, which need not follow the order of the seeds 61 and 62, so
  // the expected list is sorted too.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(pn.active_proxies(), both);
  EXPECT_EQ(pn.passive_proxies(), std::vector<DeviceId>{b.id});
  EXPECT_TRUE(cache.get_inner(a.id) && cache.get_inner(b.id)) << "proxies are configured devices";
}

// With no tunnel manager, NotFound is the furthest a box can get. Reaching it in the last case
// proves that the AckProxy behind the Exchange was found and accepted as the routed package.
TEST(ProxyManagerTest, RefusedBoxes) {
  vesk_base::testing::ManualClock clock;
  DeviceCache cache(DeviceCacheConfig{}, clock);
  ProxyManager pn(cache, {});
  auto from = secp_device(63);
  MixAesKey key{vesk_base::AesKey::random(), vesk_base::AesKey::random()};
  // This Exchange is left unsigned, which works because the box is handed over in memory and never
  // encoded.
  protocol::Exchange ex{TempSeq(1), from.id, 0, std::nullopt, from.device, key.mix_key, {}};
  protocol::AckProxy ack{TempSeq(1), secp_device(64).id, std::nullopt, std::nullopt};
  protocol::SynProxy syn{0, 0, TempSeq(1), from.id, 0, from.device, key.mix_key};
  struct Case {
    const char* name;
    std::vector<protocol::DynamicPackage> packages;
    ZarvyErrorCode code;
    const char* msg;
  };
  std::vector<Case> cases = {
      {"empty", {}, ZarvyErrorCode::InvalidInput, "package box without package"},
      {"exchange alone", {ex}, ZarvyErrorCode::InvalidInput, "package box without package"},
      {"a proxy's request", {syn}, ZarvyErrorCode::InvalidInput, "package box with first package SynProxy"},
      {"answer without a tunnel", {ex, ack}, ZarvyErrorCode::NotFound, "tunnel not exists"},
  };
  // The message is compared as well as the code, since the first three cases share InvalidInput
  // and differ only in their text.
  for (const auto& c : cases) {
    protocol::PackageBox box(from.id, key);
    box.packages = c.packages;
    auto r = pn.on_udp_package_box(udp::UdpPackageBox{box, nullptr, Endpoint()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
}

}  // namespace
}  // namespace vesk_wuq
