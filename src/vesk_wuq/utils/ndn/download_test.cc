// Download contexts over fixed sources: order, limit and filter of the sources they hand out.
#include "vesk_wuq/utils/ndn/download.h"

#include <gtest/gtest.h>

#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using vesk_base::DeviceId;
using vesk_wuq::testing::secp_device;

std::vector<DeviceId> targets(const ndn::DownloadContext& c, const ndn::DownloadSourceFilter& f, size_t limit) {
  std::vector<DeviceId> ids;
  c.sources_of(f, limit, [&](std::vector<ndn::DownloadSource> s) {
    for (const auto& x : s) ids.push_back(x.target);
  });
  return ids;
}

TEST(DownloadContextTest, SourcesInOrderUpToTheLimitThatPassTheFilter) {
  std::vector<vesk_base::DeviceDesc> descs;
  std::vector<DeviceId> ids;
  for (uint8_t n = 101; n <= 105; ++n) {
    auto t = secp_device(n);
    descs.push_back(t.device.desc);
    ids.push_back(t.id);
  }
  auto ctx = SampleDownloadContext::desc_streams("test", descs);
  ndn::DownloadSourceFilter streams;
  streams.include_codec = std::vector<ndn::ChunkCodecDesc>{ndn::ChunkCodecDesc::stream()};
  ndn::DownloadSourceFilter not_first = streams;
  not_first.exclude_target = std::vector<DeviceId>{ids[0], ids[2]};
  struct Case {
    const char* name;
    ndn::DownloadSourceFilter filter;
    size_t limit;
    std::vector<DeviceId> want;
  };
  std::vector<Case> cases = {
      {"limit 2 of five", streams, 2, {ids[0], ids[1]}},
      {"all", streams, 10, ids},
      {"excluded skipped, limit counts what passes", not_first, 2, {ids[1], ids[3]}},
      {"an empty filter accepts nothing", ndn::DownloadSourceFilter{}, 10, {}},
  };
  auto clone = ctx->clone_as_context();
  for (const auto& c : cases) {
    EXPECT_EQ(targets(*ctx, c.filter, c.limit), c.want) << c.name;
    EXPECT_EQ(targets(*clone, c.filter, c.limit), c.want) << c.name << " (clone)";
  }
  EXPECT_EQ(ctx->referer(), "test");
  EXPECT_TRUE(ctx->is_mergable());

  SingleSourceContext single(std::nullopt, ndn::DownloadSource{ids[4], nullptr, ndn::ChunkCodecDesc::stream()});
  EXPECT_FALSE(single.is_mergable());
  EXPECT_FALSE(single.clone_as_context()->is_mergable());
  EXPECT_EQ(targets(single, streams, 3), std::vector<DeviceId>{ids[4]});
  EXPECT_TRUE(targets(single, streams, 0).empty());
}

}  // namespace
}  // namespace vesk_wuq
