/*
 * Checks the conversion between positions and their stored (code, text) pairs in both directions,
 * along with the exact error and log texts. Good pairs must survive the trip out and back. Bad
 * texts must fail with InvalidFormat, while unknown codes must still give a value and leave one
 * error message each.
 */
#include "vesk_util/cache/tracker_cache.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
// Must equal the target in tracker_cache.cc, as the captured messages are picked out by it.
constexpr std::string_view kTarget = "vesk_util::cache::tracker_cache";

vesk_base::DeviceId device() {
  vesk_base::ObjectId::Array a;
  a.fill(0x3c);
  // Set after the fill, which would otherwise overwrite it.
  a[0] = 0x44;  // the device type code
  return *vesk_base::DeviceId::try_from(vesk_base::ObjectId(a));
}

TEST(TrackerCacheTest, PositionPairsRoundTrip) {
  // The second case has a ":" inside the path, and the third an empty path that still keeps its
  // closing ":".
  const std::pair<TrackerPostion, std::pair<uint8_t, std::string>> cases[] = {
      {TrackerPostion(PostionFileRange{"/data/a.bin", 0, 1023}), {3, "0:1023:/data/a.bin"}},
      {TrackerPostion(PostionFileRange{"c:/x", 0, 1023}), {3, "0:1023:c:/x"}},
      {TrackerPostion(PostionFileRange{"", 5, 7}), {3, "5:7:"}},
      {TrackerPostion(TrackerPostion::ChunkManager{}), {4, "ChunkManager"}},
      {TrackerPostion(TrackerPostion::File{"/f"}), {2, "/f"}},
      {TrackerPostion(TrackerPostion::Unknown{"u"}), {0, "u"}},
      {TrackerPostion(TrackerPostion::Device{device()}), {1, device().to_string()}},
  };
  for (const auto& [pos, pair] : cases) {
    EXPECT_EQ(tracker_position_to_pair(pos), pair) << pos.debug_string();
    auto back = tracker_position_from_pair(pair.first, pair.second);
    ASSERT_TRUE(back.has_value()) << pair.second;
    EXPECT_EQ(*back, pos);
  }
  // Forms that are read but never written: a range without the second ":", and a chunk manager
  // with some other text.
  EXPECT_EQ(tracker_position_from_pair(3, "5:7")->value(), TrackerPostion::Value(PostionFileRange{"", 5, 7}));
  EXPECT_EQ(tracker_position_from_pair(4, "anything")->code(), 4);
}

TEST(TrackerCacheTest, BadTextsFailUnknownCodesDoNot) {
  // 18446744073709551616 is 2^64, one more than the largest uint64_t. "12" is a valid begin, so
  // the missing end is what gets reported.
  const std::pair<const char*, const char*> bad[] = {
      {"x:1:/p", "invalid range_begin string: x, invalid digit found in string"},
      {"1:y:/p", "invalid range_end string: y, invalid digit found in string"},
      {"-1:2:/p", "invalid range_begin string: -1, invalid digit found in string"},
      {"18446744073709551616:2:/p", "invalid range_begin string: 18446744073709551616, number too large to fit in target type"},
      {"12", "invalid range string, range_end missing: 12"},
  };
  for (auto [text, msg] : bad) {
    auto r = tracker_position_from_pair(3, text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    EXPECT_EQ(r.error().msg(), msg);
  }
  EXPECT_EQ(tracker_position_from_pair(3, "+1:+2:/p")->value(), TrackerPostion::Value(PostionFileRange{"/p", 1, 2}));

  auto dev = tracker_position_from_pair(1, "not-an-id");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().code(), ZarvyErrorCode::InvalidFormat);
  // Only the start is compared, since the rest is the id parser's own wording.
  EXPECT_TRUE(dev.error().msg().starts_with("invalid device_id string: not-an-id, err: ("));

  // Starts after the failing texts above, whose errors are logged to the same target, so that
  // exactly the two messages for unknown codes are expected.
  vesk_base::log::ScopedCapture cap;
  EXPECT_EQ(*tracker_position_from_pair(9, "abc"), TrackerPostion(TrackerPostion::Unknown{"abc"}));
  EXPECT_EQ(tracker_direction_from_code(7), TrackerDirection::Unknown);
  EXPECT_EQ(cap.sink().messages(Level::Error, kTarget),
            (std::vector<std::string>{"unknown TrackerPostion code: 9",
                                      "unknown TrackerDirection code: 7 unknown variant `7` for enum "
                                      "vesk_util::cache::tracker_cache::TrackerDirection"}));
  // The codes 0 to 3 map to themselves, which pins the stored numbers.
  for (uint8_t c = 0; c <= 3; ++c) EXPECT_EQ(to_code(tracker_direction_from_code(c)), c);
}

}  // namespace
}  // namespace vesk_util
