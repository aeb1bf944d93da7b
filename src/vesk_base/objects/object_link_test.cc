/*
 * Pins the byte layout of a link and its behaviour on short input. Ids filled with one repeated
 * byte make the expected buffers easy to build by hand. The failure tests capture the log and look
 * only at lines under the link's target, so lines that the id codec logs under its own target do
 * not enter the counts.
 */
#include "vesk_base/objects/object_link.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {

ObjectId id_of(uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  return ObjectId(a);
}

TEST(ObjectLinkTest, EncodedForms) {
  ObjectLink bare{id_of(0x11), std::nullopt};
  ObjectLink owned{id_of(0x11), id_of(0x22)};
  EXPECT_EQ(bare.raw_measure().value(), 33u);
  EXPECT_EQ(owned.raw_measure().value(), 65u);

  Bytes b(33);
  ASSERT_TRUE(bare.raw_encode(b).has_value());
  // Without an owner the id is followed by a single 0 tag; with one, the tag is 1 and the owner's
  // 32 bytes follow.
  Bytes expect_bare(32, 0x11);
  expect_bare.push_back(0);
  EXPECT_EQ(b, expect_bare);

  Bytes o(65);
  ASSERT_TRUE(owned.raw_encode(o).has_value());
  Bytes expect_owned(32, 0x11);
  expect_owned.push_back(1);
  expect_owned.insert(expect_owned.end(), 32, 0x22);
  EXPECT_EQ(o, expect_owned);

  auto back = ObjectLink::raw_decode(o);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, owned);
  EXPECT_TRUE(back->second.empty());
}

TEST(ObjectLinkTest, ShortBufferWritesNothing) {
  log::ScopedCapture capture;
  ObjectLink owned{id_of(0x11), id_of(0x22)};
  // One byte short of the 65 needed, though the id and tag alone would fit. The unchanged 0xEE
  // bytes show that the size check comes before the first write.
  Bytes buf(64, 0xEE);
  auto r = owned.raw_encode(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for encode ObjectLink, except=65, got=64");
  EXPECT_EQ(buf, Bytes(64, 0xEE));
  EXPECT_EQ(capture.sink().messages(log::Level::Error, "vesk_base::objects::object_link").size(), 1u);
}

TEST(ObjectLinkTest, DecodeTagsAndTruncation) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  log::ScopedCapture capture;
  // Tag 2 means no owner, and the byte after it is left for the next reader.
  Bytes tag2(32, 0x11);
  tag2.push_back(2);
  tag2.push_back(0x99);
  auto r = ObjectLink::raw_decode(tag2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first.obj_owner.has_value());
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0], 0x99);

  // Three cuts: inside the id, just before the tag, and inside the owner, where 33 bytes are
  // followed by 31 of the 32 needed.
  for (size_t len : {31u, 32u, 33u + 31u}) {
    Bytes b(len, 0x11);
    // Without this the tag would be 0x11, which means no owner, and the 64-byte input would decode
    // successfully.
    if (len > 32) b[32] = 1;
    auto f = ObjectLink::raw_decode(b);
    ASSERT_FALSE(f.has_value()) << len;
    EXPECT_EQ(f.error().code(), ZarvyErrorCode::OutOfLimit) << len;
  }
  auto msgs = capture.sink().messages(log::Level::Error, "vesk_base::objects::object_link");
  // One line per length, in loop order: the first comes from the id step, the second from the
  // owner step.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].starts_with("ObjectId::raw_decode/obj_id error:"));
  EXPECT_TRUE(msgs[1].starts_with("ObjectId::raw_decode/obj_owner error:"));
}

}  // namespace
}  // namespace vesk_base
