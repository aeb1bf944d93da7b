/*
 * Pins down the wire rules of the metadata record with messages spelled out byte by byte. The
 * first test decodes valid messages and makes a round trip, the second runs a table of damaged
 * ones, and the third covers the step before decoding, finding the record in a ZIP extra field.
 */
#include "vesk_backup/object_pack/meta.h"

#include <gtest/gtest.h>

#include "vesk_backup/object_pack/zip/reader.h"

namespace vesk_backup {
namespace {

using vesk_base::Bytes;
using vesk_base::ZarvyErrorCode;

// Takes ints so that byte values can be listed without casts; a value above 255 would lose its
// high bits.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes cat(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

Bytes id_field(size_t n) {
  // 0x22 is (4 << 3) | 2, field 4 with a length. The length is written as one byte, so n must stay
  // below 128. Byte i holds i, which shows the tests which part of the id was kept.
  Bytes f = b({0x22, static_cast<int>(n)});
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(i));
  return f;
}

TEST(ArchiveInnerFileMeta, DecodesByTheMessageRules) {
  // 1: 5, 2: 300, 3: 1, 4: 40 bytes, 5: 7 (kept as unknown), 6: "" (present), 9: 1 (unknown).
  Bytes msg = cat(cat(b({0x08, 5, 0x10, 0xac, 0x02, 0x18, 1}), id_field(40)), b({0x28, 7, 0x32, 0, 0x48, 1}));
  auto r = ArchiveInnerFileMeta::raw_decode(msg);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const ArchiveInnerFileMeta& m = r->first;
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(m.u32_value, 5u);
  // 0xac 0x02 decodes as 0x2c + (2 << 7) = 44 + 256 = 300.
  EXPECT_EQ(m.u64_value_a, 300u);
  EXPECT_EQ(m.u64_value_b, 1u);
  EXPECT_EQ(m.object_id.as_slice()[31], 31);  // the first 32 of 40 bytes
  EXPECT_EQ(m.storage_category, NamedObjectStorageCategory::Storage);
  ASSERT_TRUE(m.context.has_value());
  EXPECT_EQ(*m.context, "");

  ArchiveInnerFileMetaMsg parsed;
  // The converted record carries no unknown fields, so the message is merged directly to look at
  // them.
  vesk_base::pb::Reader reader(msg);
  ASSERT_TRUE(parsed.merge(reader).has_value());
  EXPECT_EQ(parsed.unknown_fields, b({0x28, 7, 0x48, 1}));

  // Field 6 absent gives none; field 5 = 1 and a repeated field keeps its last value.
  auto r2 = ArchiveInnerFileMeta::raw_decode(cat(id_field(32), b({0x28, 1, 0x08, 1, 0x08, 2})));
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->first.context.has_value());
  EXPECT_EQ(r2->first.storage_category, NamedObjectStorageCategory::Cache);
  EXPECT_EQ(r2->first.u32_value, 2u);

  // Encoding and decoding agree.
  auto back = ArchiveInnerFileMeta::raw_decode(m.encode());
  ASSERT_TRUE(back.has_value());
  // Compares records, not bytes: the encoded form lacks the unknown fields that msg had.
  EXPECT_EQ(back->first, m);
}

TEST(ArchiveInnerFileMeta, Failures) {
  struct Case {
    const char* what;
    Bytes msg;
    const char* prefix;
  };
  // Most cases start with a full 32-byte id so that the damaged field is their only fault. The
  // wrong wire types sit in the tags: 0x0a is field 1 with a length, 0x20 and 0x30 are fields 4
  // and 6 as varints.
  const Case cases[] = {
      {"empty: field 4 missing", {}, "convert protobuf message to type error! "},
      {"field 4 of 31 bytes", id_field(31), "convert protobuf message to type error! "},
      {"field 1 as bytes", cat(id_field(32), b({0x0a, 1, 0})), "decode protobuf::Message from stream error! "},
      {"field 4 as varint", b({0x20, 1}), "decode protobuf::Message from stream error! "},
      {"field 6 as varint", cat(id_field(32), b({0x30, 1})), "decode protobuf::Message from stream error! "},
      {"field 6 not UTF-8", cat(id_field(32), b({0x32, 1, 0xff})), "decode protobuf::Message from stream error! "},
      {"truncated varint", cat(id_field(32), b({0x10, 0x80})), "decode protobuf::Message from stream error! "},
      {"length past the end", b({0x22, 40, 1, 2}), "decode protobuf::Message from stream error! "},
  };
  for (const Case& c : cases) {
    auto r = ArchiveInnerFileMeta::raw_decode(c.msg);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << c.what;
    // rfind from position 0 matches at the start only, so this checks which stage refused the
    // message and leaves the rest of the text free.
    EXPECT_EQ(r.error().msg().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().msg();
  }
}

TEST(ZipExtraField, OnlyOneWellFormedRecordIsMetadata) {
  struct Case {
    const char* what;
    std::string extra;
    std::optional<std::string> meta;
  };
  // The length is given because the zero byte would end a plain C string. The literal is split
  // because "abc" would otherwise be read as further hex digits of \x00. The header is
  // little-endian: id 0x6d65, then size 3.
  const std::string rec("\x65\x6d\x03\x00" "abc", 7);
  const Case cases[] = {
      {"none", "", std::nullopt},
      {"4 bytes", std::string("\x65\x6d\x00\x00", 4), std::nullopt},
      {"a second record after the first", rec + std::string("\x01\x00\x01\x00z", 5), std::nullopt},
      {"header 01 00", std::string("\x01\x00\x03\x00" "abc", 7), std::nullopt},
      {"stated size too large", std::string("\x65\x6d\x04\x00" "abc", 7), std::nullopt},
      {"one record", rec, "abc"},
      {"one record of one byte", std::string("\x65\x6d\x01\x00z", 5), "z"},
  };
  for (const Case& c : cases) {
    auto m = ZipObjectPackReader::extra_to_meta(c.extra);
    ASSERT_EQ(m.has_value(), c.meta.has_value()) << c.what;
    if (m) {
      EXPECT_EQ(std::string(m->begin(), m->end()), *c.meta) << c.what;
    }
  }
}

}  // namespace
}  // namespace vesk_backup
