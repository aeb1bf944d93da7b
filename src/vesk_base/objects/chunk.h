// ChunkId: names a chunk of data by its length and its SHA-256. Byte 0 is 0x5C, which reads as
// a standard object id of type Chunk, so a chunk id is also an ObjectId with the same bytes.
//
//   VESK_TRY(ChunkId c, ChunkId::calculate_sync(data));
//   c.len();                 // data.size() (low 32 bits)
//   const ObjectId& id = c.as_object_id();
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_base {

// Bytes: 0x5C; the length as u32, low byte first; bytes 0 to 26 of the data's SHA-256.
class ChunkId {
 public:
  static constexpr size_t kLen = 32;
  static constexpr uint8_t kTypeByte = 0x5C;

  ChunkId() = default;
  explicit ChunkId(const ObjectId::Array& bytes) : id_(bytes) {}
  ChunkId(const HashValue& hash, uint32_t len);

  // The chunk id of `data`. Always a value; a buffer of 4 GiB or more keeps its length's low 32
  // bits, as the field holds no more.
  static ZarvyResult<ChunkId> calculate_sync(ByteSpan data);

  uint32_t len() const;
  const ObjectId& as_object_id() const { return id_; }
  const ObjectId::Array& as_array() const { return id_.as_array(); }
  ByteSpan as_slice() const { return id_.as_slice(); }
  Bytes to_vec() const { return id_.to_vec(); }

  // Copies the id when its type code is Chunk; otherwise InvalidParam with the mismatch text.
  static ZarvyResult<ChunkId> try_from(const ObjectId& id);

  // Base58 of the 32 bytes; also the display form.
  std::string to_string() const { return id_.to_string(); }
  // "ChunkId: " and the Base58 text in double quotes.
  std::string debug_string() const;

  // 49 or 50 characters are read as base36, any other length as Base58. Byte 0 is not checked.
  static ZarvyResult<ChunkId> from_str(std::string_view text);
  static ZarvyResult<ChunkId> from_base58(std::string_view text);
  static ZarvyResult<ChunkId> from_base36(std::string_view text);

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<ChunkId> raw_decode(ByteSpan buf);

  friend bool operator==(const ChunkId&, const ChunkId&) = default;
  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

 private:
  ObjectId id_;
};

// JSON form: a string of the Base58 text, read through from_str (include nlohmann/json.hpp).
void to_json(nlohmann::json& j, const ChunkId& v);
void to_json(nlohmann::ordered_json& j, const ChunkId& v);
void from_json(const nlohmann::json& j, ChunkId& v);
void from_json(const nlohmann::ordered_json& j, ChunkId& v);

}  // namespace vesk_base

template <>
struct std::hash<vesk_base::ChunkId> {
  size_t operator()(const vesk_base::ChunkId& c) const noexcept {
    return vesk_base::objects_internal::hash_id_bytes(c.as_object_id().data());
  }
};

template <>
struct fmt::formatter<vesk_base::ChunkId> : fmt::formatter<vesk_base::ObjectId> {
  template <class Ctx>
  auto format(const vesk_base::ChunkId& c, Ctx& ctx) const {
    return fmt::formatter<vesk_base::ObjectId>::format(c.as_object_id(), ctx);
  }
};
