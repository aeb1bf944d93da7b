/*
 * Builds chunk ids from a hash and a length, and converts them to and from text, raw bytes, JSON
 * and plain object ids. The text readers decode to bytes, require exactly 32 of them and then copy
 * them through from_32. Text that cannot be decoded is logged as well as returned as an error,
 * while text of the wrong decoded length is only returned.
 */
#include "vesk_base/objects/chunk.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vesk_base/base/base36.h"
#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/serde_codec.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {
namespace {

constexpr std::string_view kTarget = "vesk_base::objects::chunk";

// Reads 32 bytes from `p` without a check; callers establish the length first.
ChunkId from_32(const uint8_t* p) {
  ObjectId::Array a;
  std::copy(p, p + ChunkId::kLen, a.begin());
  return ChunkId(a);
}

}  // namespace

ChunkId::ChunkId(const HashValue& hash, uint32_t len) {
  ObjectId::Array a;
  a[0] = kTypeByte;
  // Low byte first whatever the host's byte order: 300 is 0x12c and is stored as 2c 01 00 00.
  // len() reverses this.
  for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  // Type byte and length take 5 of the 32 bytes, which leaves room for the first 27 bytes of the
  // hash.
  std::copy_n(hash.as_slice().begin(), kLen - 5, a.begin() + 5);
  id_ = ObjectId(a);
}

ZarvyResult<ChunkId> ChunkId::calculate_sync(ByteSpan data) {
  return ChunkId(hash_data(data), static_cast<uint32_t>(data.size()));
}

uint32_t ChunkId::len() const {
  const auto& b = id_.as_array();
  // Each byte is widened to uint32_t before the shift; as a promoted int, a high byte of 0x80 or
  // more shifted by 24 would not fit the signed range.
  return uint32_t{b[1]} | uint32_t{b[2]} << 8 | uint32_t{b[3]} << 16 | uint32_t{b[4]} << 24;
}

ZarvyResult<ChunkId> ChunkId::try_from(const ObjectId& id) {
  if (id.obj_type_code() != ObjectTypeCode::Chunk) {
    return obj_type_code_mismatch(ObjectTypeCode::Chunk, id.obj_type_code());
  }
  return ChunkId(id.as_array());
}

std::string ChunkId::debug_string() const { return "ChunkId: \"" + to_string() + "\""; }

ZarvyResult<ChunkId> ChunkId::from_str(std::string_view text) {
  // The length alone decides. 32 bytes take at most 44 Base58 digits, so a valid Base58 id cannot
  // be mistaken for base36.
  return text.size() == 49 || text.size() == 50 ? from_base36(text) : from_base58(text);
}

ZarvyResult<ChunkId> ChunkId::from_base58(std::string_view text) {
  std::array<uint8_t, kBase58MaxDecodedBytes> buf;
  auto n = base58_decode_to(text, buf);
  if (!n) {
    return logged_error(kTarget, ZarvyErrorCode::ParseError,
                        fmt::format("convert base58 str to chunk id failed, str:{}, {}", text, n.error().msg()));
  }
  // The scratch buffer is sized for the decoder's limit, not for an id, so the decoded count must
  // be compared before the first 32 bytes are taken as one.
  if (*n != kLen) {
    return ZarvyError(ZarvyErrorCode::ParseError,
                      fmt::format("convert base58 str to chunk id failed, str's len not matched:{}, len:{}", text, *n));
  }
  return from_32(buf.data());
}

ZarvyResult<ChunkId> ChunkId::from_base36(std::string_view text) {
  // The namespace is spelled out because the plain name would find this member function first.
  auto bytes = vesk_base::from_base36(text);
  if (!bytes) {
    return logged_error(
        kTarget, ZarvyErrorCode::ParseError,
        fmt::format("convert base36 str to chunk id failed, str:{}, {}", text, bytes.error().debug_string()));
  }
  if (bytes->size() != kLen) {
    return ZarvyError(ZarvyErrorCode::ParseError,
                      fmt::format("convert base36 str to chunk id failed, str's len not matched:{}, len:{}", text,
                                  bytes->size()));
  }
  return from_32(bytes->data());
}

ZarvyResult<MutByteSpan> ChunkId::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < kLen) {
    return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                        fmt::format("not enough buffer for encode ChunkId, except={}, got={}", kLen, buf.size()));
  }
  std::copy(id_.as_array().begin(), id_.as_array().end(), buf.begin());
  return buf.subspan(kLen);
}

DecodeResult<ChunkId> ChunkId::raw_decode(ByteSpan buf) {
  if (buf.size() < kLen) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit,
                         fmt::format("not enough buffer for decode ChunkId, except={}, got={}", kLen, buf.size()));
  }
  return std::pair{from_32(buf.data()), buf.subspan(kLen)};
}

void to_json(nlohmann::json& j, const ChunkId& v) { string_value_to_json(j, v); }
void to_json(nlohmann::ordered_json& j, const ChunkId& v) { string_value_to_json(j, v); }
// Both JSON readers go through TStringVisitor, and both writers through string_value_to_json, so
// the two JSON types share one text form.
void from_json(const nlohmann::json& j, ChunkId& v) { v = TStringVisitor<ChunkId>::from_json(j); }
void from_json(const nlohmann::ordered_json& j, ChunkId& v) { v = TStringVisitor<ChunkId>::from_json(j); }

}  // namespace vesk_base
