// HashValue, the system's one digest type (a 32-byte SHA-256 digest), and the hashing entry
// points over bytes and files.
//
//   HashValue h = hash_data(bytes);
//   std::string text = h.to_string();                    // 64 lower-case hex digits
//   VESK_TRY(HashValue back, HashValue::from_str(text));  // hex at 64 chars, else Base58
//   VESK_TRY(auto [digest, len], hash_file_sync("/path/to/file"));
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// Exactly 32 bytes, compared by its bytes. A plain copyable value; its length never changes.
class HashValue {
 public:
  static constexpr size_t kLen = 32;
  using Array = std::array<uint8_t, kLen>;

  // The all-zero value; a placeholder until a digest is assigned.
  constexpr HashValue() = default;
  constexpr explicit HashValue(const Array& bytes) : bytes_(bytes) {}

  // Exactly 32 bytes, else InvalidData "HashValue expected bytes of length 32 but it was N" (logged).
  static ZarvyResult<HashValue> try_from(ByteSpan bytes);

  ByteSpan as_slice() const { return bytes_; }
  MutByteSpan as_mut_slice() { return bytes_; }
  const Array& as_array() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  Bytes to_vec() const { return Bytes(bytes_.begin(), bytes_.end()); }

  // 64 lower-case hex digits, first byte first.
  std::string to_string() const;
  // "HashValue: " and the 64 digits.
  std::string debug_string() const;

  // 64 characters are read as hex (either case), any other length as Base58.
  static ZarvyResult<HashValue> from_str(std::string_view text);
  static ZarvyResult<HashValue> from_hex_string(std::string_view text);
  static ZarvyResult<HashValue> from_base58(std::string_view text);

  // Binary form: the 32 bytes, no length or tag.
  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<HashValue> raw_decode(ByteSpan buf);

  friend bool operator==(const HashValue&, const HashValue&) = default;
  friend auto operator<=>(const HashValue&, const HashValue&) = default;

 private:
  Array bytes_{};
};

// The SHA-256 of `data`. Cannot fail.
HashValue hash_data(ByteSpan data);
inline HashValue hash_data(std::string_view data) {
  return hash_data(ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The SHA-256 of a whole file and its length, read through one 64 KiB buffer on the caller's
// thread. Open and read failures come back as the operating-system error.
ZarvyResult<std::pair<HashValue, uint64_t>> hash_file_sync(const std::filesystem::path& path);

// JSON form: a string of the text form; read through from_str (include nlohmann/json.hpp to use).
void to_json(nlohmann::json& j, const HashValue& v);
void to_json(nlohmann::ordered_json& j, const HashValue& v);
void from_json(const nlohmann::json& j, HashValue& v);
void from_json(const nlohmann::ordered_json& j, HashValue& v);

}  // namespace vesk_base

template <>
struct std::hash<vesk_base::HashValue> {
  size_t operator()(const vesk_base::HashValue& h) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(h.data()), vesk_base::HashValue::kLen));
  }
};

template <>
struct fmt::formatter<vesk_base::HashValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::HashValue& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
