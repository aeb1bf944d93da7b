/*
 * Checks that no way into a typed id, be it text, id or bytes, lets an id of another type through,
 * and that its text, hash and binary form equal those of the plain id. The sample ids differ in
 * the first byte alone, where the type code sits. Log captures separate the failures that are
 * logged from those that are only returned.
 */
#include "vesk_base/objects/named_object_id.h"

#include <unordered_map>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_base {
namespace {

constexpr std::string_view kTarget = "vesk_base::objects::named_object_id";

// In a standard id the first byte is 01, then four bits of type code, then two further bits: 0x44
// is 01 0001 00, so code 1, while 0x48 gives code 2 and 0x60 gives code 8.
ObjectId id_with_first(uint8_t first) {
  ObjectId::Array a;
  a.fill(0x3c);
  a[0] = first;
  return ObjectId(a);
}

const ObjectId kDevice = id_with_first(0x44);
const ObjectId kPeople = id_with_first(0x48);
const ObjectId kFile = id_with_first(0x60);

std::string mismatch(int expect, int current) {
  return fmt::format(
      "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: {}, "
      "current obj_type_code is:{}",
      expect, current);
}

TEST(NamedObjectIdTest, CheckOnEveryWayIn) {
  EXPECT_EQ(DeviceId::from_str(kDevice.to_string())->object_id(), kDevice);
  EXPECT_EQ(FileId::try_from(kFile)->object_id(), kFile);

  auto wrong = DeviceId::from_str(kFile.to_string());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_EQ(wrong.error().msg(), mismatch(1, 8));

  auto people = DecAppId::try_from(kPeople);
  EXPECT_EQ(people.error().msg(), mismatch(16, 2));
  // A set top bit marks a non-standard id, which reads as Custom, the code that type 400 expects
  // and that the message prints as 16.
  for (int b = 0x80; b <= 0xff; ++b) {
    EXPECT_TRUE(DecAppId::try_from(id_with_first(static_cast<uint8_t>(b))).has_value()) << b;
  }
  EXPECT_TRUE(DecAppId::try_from(id_with_first(0x40)).has_value());  // standard with code field 0
  EXPECT_TRUE(TxId::try_from(id_with_first(0x70)).has_value());
}

TEST(NamedObjectIdTest, FromStrLogsOnlyParseFailures) {
  {
    log::ScopedCapture cap;
    auto r = DeviceId::from_str("abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    auto logs = cap.sink().messages(log::Level::Error, kTarget);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "NamedObjectId::from_str error:" + r.error().to_string());
  }
  // This text parses, so the mismatch comes from try_from and is returned without a log line. The
  // new capture starts empty to show that.
  log::ScopedCapture cap;
  EXPECT_FALSE(DeviceId::from_str(kFile.to_string()).has_value());
  EXPECT_TRUE(cap.sink().records().empty());
}

TEST(NamedObjectIdTest, RawDecode) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  Bytes buf(40, 0x11);
  std::copy(kDevice.as_slice().begin(), kDevice.as_slice().end(), buf.begin());
  auto dev = DeviceId::raw_decode(buf);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->first.object_id(), kDevice);
  // The 40 bytes less the 32 of the id.
  EXPECT_EQ(dev->second.size(), 8u);

  const ChunkId chunk = *ChunkId::calculate_sync(Bytes(3, 3));
  {
    log::ScopedCapture cap;
    auto r = FileId::raw_decode(chunk.as_slice());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
    EXPECT_EQ(r.error().msg(), mismatch(8, 7));
    auto logs = cap.sink().messages(log::Level::Error, kTarget);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "NamedObjectId::raw_decode/try_from error:" + r.error().to_string());
  }
  log::ScopedCapture cap;
  // Twenty bytes fail inside ObjectId::raw_decode, so the error returns before the type check and
  // is logged under that target alone.
  auto r = FileId::raw_decode(ByteSpan(buf).first(20));
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_TRUE(cap.sink().messages(log::Level::Error, kTarget).empty());
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_base::objects::object_id").size(), 1u);
}

TEST(NamedObjectIdTest, TextBinaryAndHashAsPlainId) {
  const DeviceId dev = *DeviceId::try_from(kDevice);
  EXPECT_EQ(dev.to_string(), kDevice.to_string());
  EXPECT_EQ(fmt::format("{}", dev), kDevice.to_string());
  EXPECT_EQ(std::hash<DeviceId>{}(dev), std::hash<ObjectId>{}(kDevice));
  Bytes buf(32);
  ASSERT_TRUE(raw_encode(dev, buf).has_value());
  EXPECT_EQ(*ObjectId::clone_from_slice(buf), kDevice);
  std::unordered_map<DeviceId, int> m{{dev, 1}};
  EXPECT_EQ(m.at(*DeviceId::try_from(kDevice)), 1);
}

}  // namespace
}  // namespace vesk_base
