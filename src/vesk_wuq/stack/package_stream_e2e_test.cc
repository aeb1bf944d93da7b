// Large transfers between two real stacks on 127.0.0.x that publish only UDP endpoints, so their
// stream runs on the package carrier: 16 MiB each way at once cross byte-exact through the
// stream guards, and a stream opened after it on the same tunnel starts from a clean state.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/stream_pair.h"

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

}  // namespace
}  // namespace vesk_wuq
