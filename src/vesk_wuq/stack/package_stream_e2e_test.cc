// Large transfers between two real stacks on 127.0.0.x that publish only UDP endpoints, so their
// stream runs on the package carrier: 16 MiB each way at once cross byte-exact through the
// stream guards, and a stream opened after it on the same tunnel starts from a clean state;
// large transfers also cross with the stacks dropping a share of their datagrams, and through
// a relay that reorders and duplicates them.
#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/relay.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;

TEST(PackageStreamE2e, SixteenMebibytesEachWayCrossByteExactOnThePackageCarrier) {
  LogCapture logs(vesk_base::log::Level::Info);
  auto b = testing::open_udp_stack(200, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  auto a = testing::open_udp_stack(201, IpAddr::v4({127, 0, 0, 1}), b->local_device());
  ASSERT_TRUE(a);

  auto s = testing::open_stream_pair(*a, *b, 80);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // The accepting side moves to Establish on its own thread, maybe after the answer was read.
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 1u; }));
  EXPECT_EQ(logs.count(" connecting=>establish with PackageStream"), 1u);
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, 16u << 20), "");

  // A second stream over the same tunnel: its sequence and queues are its own.
  auto again = testing::open_stream_pair(*a, *b, 81);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 2u; }));
  EXPECT_EQ(testing::exchange(again->mine, again->theirs, 1u << 20), "");
}

// The bytes crossing each way in the large transfers below: 50 MiB each way at once, so
// 100 MiB cross the carrier in one case. At 13/256 loss every lost block waits for its RTO
// (200 ms at least) and the stream moves a few MB/s: 16 MiB each way keep that case near ten
// seconds on a loaded machine.
constexpr size_t kEachWay = 50u << 20;
constexpr size_t kEachWayLossy = 16u << 20;

// A stack that drops a share of every datagram it sends (handshakes included).
void lossy(StackOpenParams& p, uint8_t rate) { p.config.interface.udp.sim_loss_rate = rate; }

TEST(PackageStreamE2e, LargeTransfersCrossByteExactAtSimulatedLoss) {
  struct Case {
    uint8_t loss;
    uint8_t a, b;  // test devices
    size_t each_way;
  };
  for (const Case c : {Case{0, 202, 203, kEachWay}, Case{13, 204, 205, kEachWayLossy}}) {
    SCOPED_TRACE("sim_loss_rate " + std::to_string(c.loss));
    auto tweak = [&](StackOpenParams& p) { lossy(p, c.loss); };
    auto b = testing::open_udp_stack(c.b, IpAddr::v4({127, 0, 0, 2}), std::nullopt, tweak);
    ASSERT_TRUE(b);
    auto a = testing::open_udp_stack(c.a, IpAddr::v4({127, 0, 0, 1}), b->local_device(), tweak);
    ASSERT_TRUE(a);
    auto s = testing::open_stream_pair(*a, *b, 90);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(testing::exchange(s->mine, s->theirs, c.each_way), "");
  }
}

// b's device as a knows it: listing the relay's front instead of b's own endpoint, signed
// again with b's key so a takes it.
Device behind_relay(const Device& b, uint8_t n, const vesk_base::Endpoint& front) {
  Device d = b;
  d.mut_connect_info()->endpoints = {front};
  auto r = resign_device_body(d, *testing::secp_device(n).signer, vesk_base::zarvy_time_now());
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return d;
}

TEST(PackageStreamE2e, HundredMebibytesCrossByteExactThroughAReorderingDuplicatingRelay) {
  auto b = testing::open_udp_stack(207, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  auto relay = testing::UdpRelay::open(IpAddr::v4({127, 0, 0, 3}), b->local_device().connect_info()->endpoints.at(0),
                                       {.reorder_rate = 20, .dup_rate = 10, .seed = 37});
  ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
  auto a = testing::open_udp_stack(206, IpAddr::v4({127, 0, 0, 1}), behind_relay(b->local_device(), 207, (*relay)->front()));
  ASSERT_TRUE(a);
  auto s = testing::open_stream_pair(*a, *b, 91);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, kEachWay), "");
  // The relay carried the stream both ways, and its impairments happened.
  EXPECT_GT((*relay)->to_target(), kEachWay / 1500);
  EXPECT_GT((*relay)->from_target(), kEachWay / 1500);
  EXPECT_GT((*relay)->reordered(), 100u);
  EXPECT_GT((*relay)->duplicated(), 100u);
}

}  // namespace
}  // namespace vesk_wuq
