/*
 * Pins the exact byte layout of the name types by encoding values and comparing them with literal
 * bytes, then decodes them back and cuts the input short. Values go through encode(), which
 * measures first, fills a buffer of exactly that size and expects no tail, so measuring and
 * encoding check each other.
 */
#include "vesk_base/base/name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk_base {
namespace {

template <class T>
Bytes encode(const T& v) {
  // The 0xEE fill exposes a byte that raw_encode left unwritten, which a zeroed buffer could hide.
  Bytes out(raw_measure(v).value(), 0xEE);
  auto tail = raw_encode(v, out);
  EXPECT_TRUE(tail.has_value()) << tail.error().to_string();
  EXPECT_TRUE(tail->empty());
  return out;
}

ObjectId id_of(uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  return ObjectId(a);
}

TEST(NameRecords, FixedVectors) {
  EXPECT_EQ(encode(NameLink::ip_target(*IpAddr::parse("1.2.3.4"))), (Bytes{0x02, 0x00, 0x01, 0x02, 0x03, 0x04}));
  NameRecord empty{NameLink::text_target(""), ""};
  // One tag byte, then two empty strings, each a two-byte zero length.
  Bytes empty_bytes{0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encode(empty), empty_bytes);

  NameInfo info{{}, empty, std::nullopt};
  // The empty map's count, the record, the absent owner.
  EXPECT_EQ(encode(info), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));

  Bytes obj = encode(NameLink::object_target(id_of(0xAB)));
  // One tag byte and the 32 bytes of the id.
  ASSERT_EQ(obj.size(), 33u);
  EXPECT_EQ(obj[0], 0x00);
  EXPECT_EQ(obj[32], 0xAB);
  EXPECT_EQ(encode(NameLink::ip_target(*IpAddr::parse("::1"))).size(), 18u);
}

TEST(NameRecords, InfoRoundTripsWithSortedSubRecords) {
  NameInfo info;
  // "b" goes in before "a", so the order checked below cannot come from insertion order.
  info.sub_records["b"] = NameRecord{NameLink::ip_target(*IpAddr::parse("::1")), "x"};
  info.sub_records["a"] = NameRecord{NameLink::object_target(id_of(7)), ""};
  info.record = NameRecord{NameLink::text_target("target"), "data"};
  info.owner = id_of(9);
  Bytes bytes = encode(info);
  // Count, then key "a" before key "b".
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ((Bytes{bytes[1], bytes[2], bytes[3]}), (Bytes{0x00, 0x01, 'a'}));
  // The extra byte must come back as the unread rest, neither consumed nor rejected.
  bytes.push_back(0x5A);
  auto back = raw_decode<NameInfo>(bytes).value();
  EXPECT_EQ(back.first, info);
  ASSERT_EQ(back.second.size(), 1u);
  EXPECT_EQ(back.second[0], 0x5A);
}

TEST(NameRecords, OwnerFlagOtherThanOneIsAbsent) {
  NameRecord rec{NameLink::text_target(""), ""};
  Bytes bytes = encode(NameInfo{{}, rec, std::nullopt});
  // Overwrites the owner flag. If 7 counted as present, the decoder would want an id after it and
  // fail; instead 0x42 stays unread.
  bytes.back() = 0x07;
  bytes.push_back(0x42);
  auto r = raw_decode<NameInfo>(bytes).value();
  EXPECT_FALSE(r.first.owner.has_value());
  ASSERT_EQ(r.second.size(), 1u);
  EXPECT_EQ(r.second[0], 0x42);
}

TEST(NameRecords, DecodeFailures) {
  auto not_support = testing::MatchesRegex("file:src/vesk_base/base/name\\.cc line:[0-9]+ NotSupport");

  auto bad_tag = raw_decode<NameLink>(Bytes{0x03, 0x00, 0x00});
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_THAT(bad_tag.error().msg(), not_support);

  // 5 and 6 sit on either side of the upper edge of the accepted states.
  auto five = raw_decode<NameState>(Bytes{0x05});
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->first, NameState::State5);
  auto six = raw_decode<NameState>(Bytes{0x06});
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_THAT(six.error().msg(), not_support);
  EXPECT_EQ(encode(NameState::State3), Bytes{0x03});

  Bytes info = encode(NameInfo{{}, NameRecord{NameLink::text_target(""), ""}, id_of(1)});
  auto cut = raw_decode<NameInfo>(ByteSpan(info).first(6));  // ends just before the owner flag
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(cut.error().msg(), "not enough buffer for u8");

  // Every shorter prefix fails cleanly, never reads past the end.
  for (size_t n = 0; n < info.size(); ++n) {
    // The whole is 1 + 5 + 1 + 32 = 39 bytes, so cuts fall in the record, before the flag and
    // inside the owner id.
    EXPECT_FALSE(raw_decode<NameInfo>(ByteSpan(info).first(n)).has_value()) << n;
  }
}

TEST(NameRecords, EncodeIntoShortBufferFails) {
  NameInfo info{{}, NameRecord{NameLink::text_target(""), ""}, std::nullopt};
  Bytes buf(6);  // no room for the owner flag
  auto r = raw_encode(info, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
}

}  // namespace
}  // namespace vesk_base
