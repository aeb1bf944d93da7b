/*
 * Checks the binary and text forms of Area, and the same ground for UniqueId: short buffers,
 * padding, cutting and a round trip. Expected bytes and messages are written out literally, so a
 * change of layout or wording shows up here.
 */
#include "vesk_base/objects/area.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/unique_id.h"

namespace vesk_base {
namespace {

TEST(AreaTest, BinaryFormKeepsItsBits) {
  struct Case {
    Area in;
    std::array<uint8_t, 5> bytes;
    // Kept apart from the input because encoding may drop high bits. City 40000 is 0x9c40; without
    // its top bit it is 0x1c40, which reads back as 7232.
    Area out;
  };
  const Case cases[] = {
      {{300, 5, 1000, 7}, {0x2c, 0x05, 0x83, 0xe8, 0x07}, {300, 5, 1000, 7}},
      {{0, 0, 40000, 0}, {0x00, 0x00, 0x1c, 0x40, 0x00}, {0, 0, 7232, 0}},
      {{511, 255, 32767, 255}, {0xff, 0xff, 0xff, 0xff, 0xff}, {511, 255, 32767, 255}},
      {{512 + 3, 0, 0, 0}, {0x03, 0x00, 0x00, 0x00, 0x00}, {3, 0, 0, 0}},  // country keeps 9 bits
      {{}, {0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    // Two bytes longer than the form, so that both directions must hand back a tail of exactly two
    // bytes.
    Bytes buf(7, 0xee);
    auto tail = c.in.raw_encode(buf, std::nullopt);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->size(), 2u);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buf.begin())) << c.in.to_string();
    auto dec = Area::raw_decode(buf);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->first, c.out);
    EXPECT_EQ(dec->second.size(), 2u);
  }
}

TEST(AreaTest, TextForms) {
  const Area a{300, 5, 1000, 7};
  EXPECT_EQ(a.to_string(), "300:5:1000:7");
  EXPECT_EQ(fmt::format("{}", Area{86, 1, 1234, 0}), "86:1:1234:0");
  EXPECT_EQ(a.debug_string(), "Area { country: 300, carrier: 5, city: 1000, inner: 7 }");
}

// One byte too few for each type: 4 of 5 for Area, 15 of 16 for UniqueId. The length check has to
// come before the first write, since the buffer must still hold its 0xee filling afterwards.
TEST(AreaTest, ShortBuffersFailAndWriteNothing) {
  log::ScopedCapture cap;
  Bytes buf(4, 0xee);
  auto e = Area{1, 2, 3, 4}.raw_encode(buf, std::nullopt);
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Area, except=5, got=4");
  EXPECT_EQ(buf, Bytes(4, 0xee));
  auto d = Area::raw_decode(buf);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode Area, except=5, got=4");

  Bytes b15(15, 0);
  auto ue = UniqueId().raw_encode(b15, std::nullopt);
  EXPECT_EQ(ue.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(ue.error().msg(), "not enough buffer for encode UniqueId, except=16, got=15");
  auto ud = UniqueId::raw_decode(b15);
  EXPECT_EQ(ud.error().msg(), "not enough buffer for decode UniqueId, except=16, got=15");

  // One record from the failed encode and one from the failed decode, under each type's own log
  // target.
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_base::objects::area").size(), 2u);
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_base::objects::unique_id").size(), 2u);
}

// Three bytes are filled up with zeros at the end, and of twenty bytes the first sixteen are kept.
TEST(UniqueIdTest, CreatePadsOrCuts) {
  const Bytes three = {1, 2, 3};
  Bytes expect(16, 0);
  expect[0] = 1, expect[1] = 2, expect[2] = 3;
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), UniqueId::create(three).as_slice().begin()));
  Bytes twenty(20);
  for (size_t i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i + 1);
  const UniqueId u = UniqueId::create(twenty);
  EXPECT_TRUE(std::equal(twenty.begin(), twenty.begin() + 16, u.as_slice().begin()));

  // Base58 writes each leading zero byte as the digit '1', so sixteen zero bytes give sixteen of
  // them.
  EXPECT_EQ(UniqueId().to_string(), std::string(16, '1'));
  EXPECT_EQ(u.debug_string(), "UniqueId: " + u.to_string());
  Bytes buf(16);
  ASSERT_TRUE(u.raw_encode(buf, std::nullopt).has_value());
  EXPECT_EQ(UniqueId::raw_decode(buf)->first, u);
}

}  // namespace
}  // namespace vesk_base
