#include "vesk_base/base/base36.h"

#include <fmt/format.h>

namespace vesk_base {
namespace {

// The digit value of an already folded character, or -1.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

std::string to_base36(ByteSpan bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Repeated division of the big-endian number by 36; `num` shrinks from the front as its
  // high bytes become zero. Each byte needs at most log(256)/log(36) < 1.55 digits.
  Bytes num(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  digits.reserve(zeros + num.size() * 155 / 100 + 1);
  size_t start = 0;
  while (start < num.size()) {
    uint32_t rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      uint32_t cur = (rem << 8) | num[i];
      num[i] = static_cast<uint8_t>(cur / 36);
      rem = cur % 36;
    }
    digits.push_back(kBase36Alphabet[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  digits.append(zeros, '0');
  return std::string(digits.rbegin(), digits.rend());
}

ZarvyResult<Bytes> from_base36(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (digit_value(fold(c)) < 0) {
      return ZarvyError(ZarvyErrorCode::InvalidFormat,
                        fmt::format("convert string to base36 error! {}, invalid character 0x{:02x} at "
                                    "index {}",
                                    text, c, i));
    }
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0') ++zeros;

  // Little-endian accumulator: num = num * 36 + digit for every digit after the zeros.
  Bytes acc;
  acc.reserve((text.size() - zeros) * 65 / 100 + 1);
  for (size_t i = zeros; i < text.size(); ++i) {
    uint32_t carry = static_cast<uint32_t>(digit_value(fold(static_cast<unsigned char>(text[i]))));
    for (auto& b : acc) {
      uint32_t cur = static_cast<uint32_t>(b) * 36 + carry;
      b = static_cast<uint8_t>(cur & 0xFF);
      carry = cur >> 8;
    }
    while (carry != 0) {
      acc.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), acc.rbegin(), acc.rend());
  return out;
}

}  // namespace vesk_base
