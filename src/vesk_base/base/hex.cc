#include "vesk_base/base/hex.h"

#include <fmt/format.h>

namespace vesk_base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ZarvyError hex_failure(std::string text) {
  return error_from_library(ZarvyOriginError::Kind::HexError, text);
}

}  // namespace

void hex_encode_append(std::span<const uint8_t> bytes, std::string& out) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  hex_encode_append(bytes, out);
  return out;
}

ZarvyResult<void> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return hex_failure("Odd number of digits");
  if (out.size() != text.size() / 2) {
    return hex_failure(fmt::format("invalid output length {}, expected {}", out.size(),
                                   text.size() / 2));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      const auto c = static_cast<unsigned char>(text[at]);
      // Bytes that do not print are shown escaped, so the message stays one readable line.
      return c >= 0x20 && c < 0x7F
                 ? hex_failure(fmt::format("Invalid character '{}' at position {}",
                                           static_cast<char>(c), at))
                 : hex_failure(fmt::format("Invalid character '\\x{:02x}' at position {}", c, at));
    }
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return {};
}

ZarvyResult<std::vector<uint8_t>> hex_decode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  VESK_TRY(hex_decode_into(text, out));
  return out;
}

}  // namespace vesk_base
