// The package carrier between two stacks, each opened inside a network namespace of its own and
// publishing only a UDP endpoint, over a lossy link and over a lossy, delaying one: a few MiB
// cross byte-exact each way at once, every lost package resent by the stream itself.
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

class NetnsPackageStreamTest : public ::testing::TestWithParam<Link> {};

TEST_P(NetnsPackageStreamTest, FourMebibytesEachWayCrossByteExact) {
  const std::string delay = GetParam().delay;
  if (auto why = NetnsPair::missing(!delay.empty()); !why.empty())
    GTEST_SKIP() << "network namespaces unusable: " << why;
  LogCapture logs(vesk_base::log::Level::Info);
  NetnsPair net(GetParam().loss_percent, delay);
  ASSERT_TRUE(net.ok());
  auto b = net.in_b([] { return testing::open_udp_stack(220, NetnsPair::kB); });
  ASSERT_TRUE(b);
  auto a = net.in_a([&] { return testing::open_udp_stack(221, NetnsPair::kA, b->local_device()); });
  ASSERT_TRUE(a);

  auto s = testing::open_stream_pair(*a, *b, 80, std::chrono::seconds(120));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 1u; }));
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, 4u << 20), "");
}

// Named by the link, so that the test's name stays the same from build to build.
INSTANTIATE_TEST_SUITE_P(Loss, NetnsPackageStreamTest,
                         ::testing::Values(Link{1, ""}, Link{5, ""}, Link{1, "10"}, Link{5, "10"}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           std::string name = std::to_string(info.param.loss_percent) + "PercentLoss";
                           if (*info.param.delay) name += std::string("And") + info.param.delay + "msDelay";
                           return name;
                         });

}  // namespace
}  // namespace vesk_wuq
