/*
 * Checks the 32-byte object id: type code mapping, text forms, binary form and conversions from
 * byte containers. Most cases build an id from a chosen first byte or from random bytes, send it
 * through one conversion and compare the result with the start. The failure cases also pin the
 * error code, the message text and whether a line was logged. For that they open a log capture
 * just before the failing calls and count the messages under the id's own log target.
 */
#include "vesk_base/objects/object_id.h"

#include <cctype>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {

// Must stay the same text as ObjectId::kLogTarget, since the captured lines are looked up by it;
// the tests that expect no line would still pass if the two drifted apart.
constexpr std::string_view kTarget = "vesk_base::objects::object_id";

// The fill goes in first and byte 0 is overwritten after it. obj_type_code reads byte 0 alone, so
// the fill has no effect on the type tests.
ObjectId id_with_first(uint8_t first, uint8_t fill = 0xa7) {
  ObjectId::Array a;
  a.fill(fill);
  a[0] = first;
  return ObjectId(a);
}

TEST(ObjectTypeCodeTest, NumbersNamesAndMapping) {
  // Values on both sides of the range 1 to 15: 0 lies below it, 16 is Custom's own number, and
  // larger ones fold into Custom instead of failing.
  for (uint16_t t : {0, 16, 17, 400, 32768, 65535}) {
    EXPECT_EQ(object_type_code_from_u16(t), ObjectTypeCode::Custom) << t;
  }
  EXPECT_EQ(object_type_code_from_u16(15), ObjectTypeCode::Contract);
  EXPECT_EQ(object_type_code_from_u16(1), ObjectTypeCode::Device);
  EXPECT_EQ(to_u16(ObjectTypeCode::Custom), 16);
  EXPECT_EQ(to_u8(ObjectTypeCode::Chunk), 7);
  EXPECT_EQ(to_string(ObjectTypeCode::Custom), "16");
  EXPECT_EQ(fmt::format("{}", ObjectTypeCode::Device), "1");
  const std::string_view names[] = {"Device", "People", "SimpleGroup", "Org", "AppGroup", "UnionAccount",
                                    "Chunk", "File", "Dir", "Diff", "ProofOfService", "Tx", "Action",
                                    "ObjectMap", "Contract", "Custom"};
  // Codes start at 1, so code n has its name at index n - 1; the sixteenth entry is Custom.
  for (uint16_t n = 1; n <= 16; ++n) {
    EXPECT_EQ(debug_name(static_cast<ObjectTypeCode>(n)), names[n - 1]);
  }
}

TEST(ObjectIdTest, TypeCodeFromFirstByte) {
  // 0x5c is 01 0111 00 in bits: top bits 01 mark a standard id, the middle four give 7, which is
  // Chunk. In 0x40 the middle four are 0, which is no standard type and reads as Custom.
  EXPECT_EQ(id_with_first(0x5c).obj_type_code(), ObjectTypeCode::Chunk);
  EXPECT_EQ(id_with_first(0x40).obj_type_code(), ObjectTypeCode::Custom);
  EXPECT_EQ(id_with_first(0x44).obj_type_code(), ObjectTypeCode::Device);
  EXPECT_EQ(id_with_first(0x7f).obj_type_code(), ObjectTypeCode::Contract);  // country bits ignored
  for (int b = 0; b < 256; ++b) {
    // 0x40 to 0x7f are the bytes whose top two bits are 01; the other 192 must read as Custom
    // whatever their lower bits hold.
    if (b >= 0x40 && b < 0x80) continue;
    EXPECT_EQ(id_with_first(static_cast<uint8_t>(b)).obj_type_code(), ObjectTypeCode::Custom) << b;
  }
}

TEST(ObjectIdTest, TextRoundTrips) {
  // Base58 writes a leading zero byte as the digit 1, so 32 zero bytes give 32 ones. That length
  // is neither 49 nor 50, so from_str reads it back as Base58.
  EXPECT_EQ(ObjectId().to_string(), std::string(32, '1'));
  EXPECT_EQ(*ObjectId::from_str(std::string(32, '1')), ObjectId());

  // The fixed seed gives the same 200 ids on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    ObjectId::Array a;
    for (auto& b : a) b = static_cast<uint8_t>(rng());
    // Byte 0 falls in 0x10 to 0xff, which makes the number at least 2^252. Since 36^48 is about
    // 2^248, that needs 49 or 50 base36 digits. An id starting with zero bytes could come out
    // shorter, and from_str would then take it for Base58.
    a[0] = static_cast<uint8_t>(0x10 + rng() % 0xf0);
    const ObjectId id(a);
    const std::string b58 = id.to_string();
    // 58^44 exceeds 2^256, so 44 digits are enough for 32 bytes. Base58 text therefore stays clear
    // of the lengths 49 and 50 that select base36.
    EXPECT_LE(b58.size(), 44u);
    EXPECT_EQ(fmt::format("{}", id), b58);
    EXPECT_EQ(*ObjectId::from_str(b58), id);

    std::string b36 = id.to_base36();
    ASSERT_TRUE(b36.size() == 49 || b36.size() == 50) << b36;
    EXPECT_EQ(*ObjectId::from_str(b36), id);
    // Upper case keeps the length, so from_str still picks base36, and the digits must be read
    // without regard to case. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (auto& c : b36) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*ObjectId::from_str(b36), id);
  }
}

// Feeds from_str texts that must fail with InvalidFormat. The flag in each case records a
// difference worth keeping: a character outside the Base58 alphabet is logged, while a wrong
// decoded length or a base36 fault is only returned.
TEST(ObjectIdTest, TextFaults) {
  struct Case {
    std::string text;
    std::string msg_prefix;
    bool logged;
  };
  // Valid Base58 of one byte too few and one too many, so the length check is what refuses them
  // and not the alphabet.
  const std::string b31 = base58_encode(Bytes(31, 9));
  const std::string b33 = base58_encode(Bytes(33, 9));
  const Case cases[] = {
      {b31, "convert base58 str to object id failed, len unmatch: str=" + b31, false},
      {b33, "convert base58 str to object id failed, len unmatch: str=" + b33, false},
      {"abc", "convert base58 str to object id failed, len unmatch: str=abc", false},
      {"5Hue0", "convert base58 str to object id failed, str=5Hue0, InvalidBase58Character('0', 4)", true},
      {"O", "convert base58 str to object id failed, str=O, InvalidBase58Character('O', 0)", true},
      {"aI", "convert base58 str to object id failed, str=aI, InvalidBase58Character('I', 1)", true},
      {"xl", "convert base58 str to object id failed, str=xl, InvalidBase58Character('l', 1)", true},
      // 45 characters go to Base58, even when they are all base36 digits.
      {std::string(45, '0'), "convert base58 str to object id failed, str=" + std::string(45, '0'), true},
      // 50 characters go to base36; its own error comes back unchanged.
      {std::string(25, 'a') + "-" + std::string(24, 'b'), "convert string to base36 error! " + std::string(25, 'a') + "-", false},
      {std::string(49, '0'), "convert base36 str to object id failed, len unmatch: str=" + std::string(49, '0'), false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count below belongs to this text alone.
    log::ScopedCapture cap;
    auto r = ObjectId::from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << c.text;
    // Only the start is compared, because some expected texts stop before the detail that the
    // decoder adds.
    EXPECT_EQ(r.error().msg().substr(0, c.msg_prefix.size()), c.msg_prefix);
    auto logs = cap.sink().messages(log::Level::Error, kTarget);
    EXPECT_EQ(logs.size(), c.logged ? 1u : 0u) << c.text;
    if (c.logged && !logs.empty()) {
      EXPECT_EQ(logs[0], r.error().msg());
    }
  }
}

TEST(ObjectIdTest, BinaryForm) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  const ObjectId id = id_with_first(0x44);
  // Eight bytes more than an id needs, so the decode below must hand back exactly those eight as
  // the rest.
  Bytes buf(40, 0);
  ASSERT_TRUE(id.raw_encode(buf, EncodePurpose::Hash).has_value());
  EXPECT_EQ(*raw_measure(id, EncodePurpose::Hash), 32u);
  auto dec = ObjectId::raw_decode(buf);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->first, id);
  EXPECT_EQ(dec->second.size(), 8u);

  log::ScopedCapture cap;
  // One byte short. The 0x55 pattern lets the later comparison show that the refused encode wrote
  // nothing.
  Bytes small(31, 0x55);
  auto e = id.raw_encode(small, std::nullopt);
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode ObjectId, except=32, got=31");
  EXPECT_EQ(small, Bytes(31, 0x55));
  auto d = ObjectId::raw_decode(small);
  EXPECT_EQ(d.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode ObjectId, except=32, got=31");
  // One line from the refused encode and one from the refused decode.
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), 2u);
}

TEST(ObjectIdTest, FromByteContainers) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  const ObjectId id = id_with_first(0x90);
  EXPECT_EQ(*ObjectId::clone_from_slice(id.as_slice()), id);
  EXPECT_EQ(*ObjectId::try_from(id.to_vec()), id);
  EXPECT_EQ(*ObjectId::from_protobuf(id.to_vec()), id);

  log::ScopedCapture cap;
  // An empty span is refused like any other wrong length and reported as len=0.
  auto a = ObjectId::clone_from_slice(ByteSpan{});
  EXPECT_EQ(a.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(a.error().msg(), "invalid buf len for ObjectId: len=0");
  auto b = ObjectId::try_from(Bytes(33, 1));
  EXPECT_EQ(b.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(b.error().msg(), "ObjectId expected bytes of length 32 but it was 33");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), 2u);
  auto c = ObjectId::from_protobuf(Bytes(31, 1));
  EXPECT_EQ(c.error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_EQ(c.error().msg(), "try convert from vec<u8> to named object id failed, invalid len 31");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), 2u);  // protobuf failure not logged

  // The second entry is rebuilt from the same 32 bytes, so it must hash and compare equal to the
  // first; with the zero id that leaves two members.
  std::unordered_set<ObjectId> set{id, ObjectId(id.as_array()), ObjectId()};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace vesk_base
