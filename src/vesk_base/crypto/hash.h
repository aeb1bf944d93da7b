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
#include "vesk_base/base/fixed_bytes.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// Exactly 32 bytes, compared by its bytes; the all-zero default is a placeholder until a digest
// is assigned. Binary form: the 32 bytes, no length or tag.
class HashValue : public FixedBytes<HashValue, 32> {
 public:
  static constexpr std::string_view kTypeName = "HashValue";
  static constexpr std::string_view kLogTarget = "vesk_base::crypto::hash";
  using FixedBytes::FixedBytes;

  // Exactly 32 bytes, else InvalidData "HashValue expected bytes of length 32 but it was N" (logged).
  static ZarvyResult<HashValue> try_from(ByteSpan bytes);

  // 64 lower-case hex digits, first byte first.
  std::string to_string() const { return to_hex(); }
  // "HashValue: " and the 64 digits.
  std::string debug_string() const;

  // 64 characters are read as hex (either case), any other length as Base58.
  static ZarvyResult<HashValue> from_str(std::string_view text);
  static ZarvyResult<HashValue> from_hex_string(std::string_view text);
  static ZarvyResult<HashValue> from_base58(std::string_view text);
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
struct fmt::formatter<vesk_base::HashValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::HashValue& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
