/*
 * Checks ChunkId's byte layout, its conversion from ObjectId, its text readers and its binary
 * form. The error cases compare the message and also whether an Error record was logged, since the
 * code treats these separately. ScopedCapture has to be in place before the call whose records are
 * counted.
 */
#include "vesk_base/objects/chunk.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "vesk_base/base/base36.h"
#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {

constexpr std::string_view kTarget = "vesk_base::objects::chunk";

TEST(ChunkIdTest, LayoutOfCalculatedIds) {
  const ChunkId empty = *ChunkId::calculate_sync(ByteSpan{});
  // The type byte, a zero length in four bytes, then the start of the SHA-256 of empty input,
  // e3b0c442.
  const std::array<uint8_t, 9> head = {0x5c, 0, 0, 0, 0, 0xe3, 0xb0, 0xc4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), empty.as_slice().begin()));
  EXPECT_TRUE(std::equal(empty.as_slice().begin() + 5, empty.as_slice().end(), hash_data(ByteSpan{}).as_slice().begin()));
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.as_object_id().obj_type_code(), ObjectTypeCode::Chunk);

  const Bytes data(300, 0x42);
  const ChunkId c = *ChunkId::calculate_sync(data);
  // 300 is 0x0000012c, written low byte first.
  const std::array<uint8_t, 4> len_bytes = {0x2c, 0x01, 0x00, 0x00};
  EXPECT_TRUE(std::equal(len_bytes.begin(), len_bytes.end(), c.as_slice().begin() + 1));
  EXPECT_EQ(c.len(), 300u);
  EXPECT_EQ(c, ChunkId(hash_data(data), 300));
  // Four different bytes, so a swap of two positions in either the writer or the reader would
  // change the value.
  EXPECT_EQ(ChunkId(hash_data(data), 0x01020304).len(), 0x01020304u);
}

TEST(ChunkIdTest, FromObjectId) {
  const ChunkId c = *ChunkId::calculate_sync(Bytes(10, 1));
  EXPECT_EQ(*ChunkId::try_from(c.as_object_id()), c);

  ObjectId::Array file_bytes = c.as_array();
  // Changing byte 0 alone moves the type code from 7 to 8, the two numbers in the expected
  // message.
  file_bytes[0] = 0x60;  // standard, type File
  log::ScopedCapture cap;
  auto r = ChunkId::try_from(ObjectId(file_bytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_EQ(r.error().msg(),
            "try convert from object id to named object id failed, mismatch obj_type_code, expect "
            "obj_type_code is: 7, current obj_type_code is:8");
  // A mismatch of type is reported to the caller without a log record.
  EXPECT_TRUE(cap.sink().records().empty());
}

TEST(ChunkIdTest, TextForms) {
  const ChunkId c = *ChunkId::calculate_sync(Bytes(1000, 3));
  EXPECT_EQ(c.to_string(), c.as_object_id().to_string());
  EXPECT_EQ(fmt::format("{}", c), c.to_string());
  EXPECT_EQ(c.debug_string(), "ChunkId: \"" + c.to_string() + "\"");
  EXPECT_EQ(*ChunkId::from_str(c.to_string()), c);
  // The base36 text reaches the right reader through from_str, which tells the two forms apart by
  // length.
  EXPECT_EQ(*ChunkId::from_str(c.as_object_id().to_base36()), c);
  // Byte 0 is not checked.
  EXPECT_EQ(ChunkId::from_base58(base58_encode(Bytes(32, 0xff)))->as_array()[0], 0xff);
}

TEST(ChunkIdTest, TextFaults) {
  Bytes b31(31, 0x77);
  // The 31 bytes give 48 digits, and each leading '0' stands for a zero byte. The text is thus 50
  // characters long, which selects the base36 reader, yet decodes to 33 bytes.
  const std::string b36_33 = "00" + to_base36(b31);  // two leading zero bytes: 33 bytes
  ASSERT_EQ(b36_33.size(), 50u);
  // 24 + 1 + 24 = 49 characters, so this too goes to the base36 reader, which stops at the '-'.
  const std::string bad36 = std::string(24, 'a') + "-" + std::string(24, 'a');
  const std::string b58_33 = base58_encode(Bytes(33, 5));
  struct Case {
    std::string text;
    std::string msg_prefix;
    // True where the text cannot be decoded, false where it decodes to a length other than 32.
    bool logged;
  };
  const Case cases[] = {
      {b58_33, "convert base58 str to chunk id failed, str's len not matched:" + b58_33 + ", len:33", false},
      {std::string(49, '0'), "convert base36 str to chunk id failed, str's len not matched:" + std::string(49, '0') + ", len:49", false},
      {b36_33, "convert base36 str to chunk id failed, str's len not matched:" + b36_33 + ", len:33", false},
      {"0OIl", "convert base58 str to chunk id failed, str:0OIl, InvalidBase58Character('0', 0)", true},
      {bad36, "convert base36 str to chunk id failed, str:" + bad36 + ", \"err: (InvalidFormat, convert string to base36 error! ", true},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto r = ChunkId::from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::ParseError);
    // Just the start is compared, so the base36 case need not spell out the rest of the nested
    // error text.
    EXPECT_EQ(r.error().msg().substr(0, c.msg_prefix.size()), c.msg_prefix);
    auto logs = cap.sink().messages(log::Level::Error, kTarget);
    EXPECT_EQ(logs.size(), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(ChunkIdTest, BinaryFormAndHashing) {
  const ChunkId c = *ChunkId::calculate_sync(Bytes(5, 5));
  // One spare byte, so that encode and decode must each return a tail of one.
  Bytes buf(33);
  EXPECT_EQ(c.raw_encode(buf, std::nullopt)->size(), 1u);
  auto dec = ChunkId::raw_decode(buf);
  EXPECT_EQ(dec->first, c);
  EXPECT_EQ(dec->second.size(), 1u);

  log::ScopedCapture cap;
  Bytes small(31);
  EXPECT_EQ(c.raw_encode(small, std::nullopt).error().msg(), "not enough buffer for encode ChunkId, except=32, got=31");
  EXPECT_EQ(ChunkId::raw_decode(small).error().msg(), "not enough buffer for decode ChunkId, except=32, got=31");
  // One record from encoding into 31 bytes and one from decoding them.
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), 2u);

  // Equal hashes for the id and its ObjectId follow from both being taken over the same 32 bytes.
  EXPECT_EQ(std::hash<ChunkId>{}(c), std::hash<ObjectId>{}(c.as_object_id()));
  std::unordered_set<ChunkId> set{c, c};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace vesk_base
