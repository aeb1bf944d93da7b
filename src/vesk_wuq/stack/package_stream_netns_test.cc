// The package carrier between two stacks, each opened inside a network namespace of its own and
// publishing only a UDP endpoint, over a lossy link and over a lossy, delaying one: a few MiB
// cross byte-exact each way at once, every lost package resent by the stream itself. On a link
// shaped to 100 Mbit/s (a token bucket on each host's egress, its queue overflowing as a real
// bottleneck's does, on top of the random loss) many more MiB cross the same way.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/stream_pair.h"

namespace vesk_wuq {
namespace {

using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::NetnsPair;

struct Link {
  int loss_percent;
  const char* delay;  // each way, in the delaying path's form ("10" for 10 ms); empty for none
};

void PrintTo(const Link& l, std::ostream* os) { *os << l.loss_percent << "% loss, delay \"" << l.delay << "\""; }

// Opens two stacks across the link (shaped to `rate` when given) and moves `bytes` each way at
// once through one stream. Skips, saying why, where the machine cannot build the link.
void cross_each_way(const Link& link, size_t bytes, const std::string& rate, uint8_t first_device) {
  const std::string delay = link.delay;
  if (auto why = NetnsPair::missing(!delay.empty()); !why.empty())
    GTEST_SKIP() << "network namespaces unusable: " << why;
  if (auto why = rate.empty() ? "" : NetnsPair::missing_shaping(); !why.empty())
    GTEST_SKIP() << "links cannot be shaped: " << why;
  LogCapture logs(vesk_base::log::Level::Info);
  NetnsPair net(link.loss_percent, delay);
  ASSERT_TRUE(net.ok());
  if (!rate.empty()) {
    ASSERT_TRUE(net.shape(rate));
  }
  auto b = net.in_b([&] { return testing::open_udp_stack(first_device, NetnsPair::kB); });
  ASSERT_TRUE(b);
  auto a = net.in_a([&] { return testing::open_udp_stack(first_device + 1, NetnsPair::kA, b->local_device()); });
  ASSERT_TRUE(a);

  auto s = testing::open_stream_pair(*a, *b, 80, std::chrono::seconds(120));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 1u; }));
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, bytes), "");
}

class NetnsPackageStreamTest : public ::testing::TestWithParam<Link> {};

TEST_P(NetnsPackageStreamTest, FourMebibytesEachWayCrossByteExact) { cross_each_way(GetParam(), 4u << 20, "", 220); }

std::string link_name(const ::testing::TestParamInfo<Link>& info) {
  std::string name = std::to_string(info.param.loss_percent) + "PercentLoss";
  if (*info.param.delay) name += std::string("And") + info.param.delay + "msDelay";
  return name;
}

// Named by the link, so that the test's name stays the same from build to build.
INSTANTIATE_TEST_SUITE_P(Loss, NetnsPackageStreamTest,
                         ::testing::Values(Link{1, ""}, Link{5, ""}, Link{1, "10"}, Link{5, "10"}), link_name);

class ShapedNetnsPackageStreamTest : public ::testing::TestWithParam<Link> {};

// 100 MB in all, half each way: what the stream's window moves across a 5% lossy, delayed link
// in about a minute on a loaded machine; the bottleneck's own drops come on top of the random
// ones.
constexpr size_t kShapedBytes = 50'000'000;

TEST_P(ShapedNetnsPackageStreamTest, FiftyMegabytesEachWayCrossAHundredMegabitLinkByteExact) {
  cross_each_way(GetParam(), kShapedBytes, "100mbit", 222);
}

// The delayed cases run through the fixture's delaying path (20 ms each way), as this kernel may
// have no delaying qdisc.
INSTANTIATE_TEST_SUITE_P(Shaped, ShapedNetnsPackageStreamTest,
                         ::testing::Values(Link{1, ""}, Link{5, ""}, Link{1, "20"}, Link{5, "20"}), link_name);

}  // namespace
}  // namespace vesk_wuq
