#include "vesk_base/base/fixed_bytes.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {

class Tag4 : public FixedBytes<Tag4, 4> {
 public:
  static constexpr std::string_view kTypeName = "Tag4";
  static constexpr std::string_view kLogTarget = "vesk_base::base::fixed_bytes_test";
  using FixedBytes::FixedBytes;
};

TEST(FixedBytesTest, BinaryFormIsTheBytesAndLeavesTheRest) {
  const Tag4 t({0xde, 0xad, 0x00, 0x01});
  EXPECT_EQ(RawFixedBytes<Tag4>::raw_bytes(), 4u);
  EXPECT_EQ(*raw_measure(t), 4u);
  Bytes buf(6, 0xee);
  auto tail = raw_encode(t, buf);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 2u);
  EXPECT_EQ(buf, (Bytes{0xde, 0xad, 0x00, 0x01, 0xee, 0xee}));
  auto back = raw_decode<Tag4>(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, t);
  EXPECT_EQ(back->second.size(), 2u);
  EXPECT_EQ(t.to_hex(), "dead0001");
}

TEST(FixedBytesTest, ShortBuffersFailOutOfLimitUnderTheTypesTarget) {
  log::ScopedCapture cap;
  Bytes buf(3, 0xee);
  auto e = Tag4().raw_encode(buf, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Tag4, except=4, got=3");
  EXPECT_EQ(buf, Bytes(3, 0xee));
  auto d = Tag4::raw_decode(ByteSpan(buf).first(0));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode Tag4, except=4, got=0");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, Tag4::kLogTarget),
            (std::vector<std::string>{e.error().msg(), d.error().msg()}));
}

TEST(FixedBytesTest, OrderIsByteWiseFirstByteFirstAndHashFollowsEquality) {
  const Tag4 a({0x01, 0xff, 0xff, 0xff}), b({0x02, 0x00, 0x00, 0x00}), a2({0x01, 0xff, 0xff, 0xff});
  EXPECT_LT(a, b);
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::hash<Tag4>{}(a), std::hash<Tag4>{}(a2));
  std::unordered_set<Tag4> seen{a, b, a2};
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vesk_base
