#include "vesk_base/base/base58.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace vesk_base {
namespace {

// 58^5, the largest power of 58 below 2^32: the number is worked on five digits at a time.
constexpr uint32_t kGroupBase = 58u * 58u * 58u * 58u * 58u;
constexpr int kGroupDigits = 5;

constexpr std::array<int8_t, 256> make_digit_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    t[static_cast<uint8_t>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDigitOf = make_digit_table();

// A word buffer that stays on the stack for id-sized numbers.
class Words {
 public:
  explicit Words(size_t n) {
    if (n > local_.size()) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = local_.data();
    }
    std::fill(data_, data_ + n, 0u);
  }
  uint32_t& operator[](size_t i) { return data_[i]; }

 private:
  std::array<uint32_t, 48> local_;
  std::vector<uint32_t> heap_;
  uint32_t* data_;
};

std::string describe_bad_char(uint8_t c, size_t pos) {
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
    return fmt::format("InvalidBase58Character('{}', {})", static_cast<char>(c), pos);
  }
  if (c == '\'' || c == '\\') return fmt::format("InvalidBase58Character('\\{}', {})", static_cast<char>(c), pos);
  return fmt::format("InvalidBase58Character('\\x{:02x}', {})", c, pos);
}

ZarvyError length_error() { return ZarvyError(ZarvyErrorCode::InvalidFormat, "InvalidBase58Length"); }

}  // namespace

size_t base58_encode_to(ByteSpan bytes, std::span<char> out) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const ByteSpan rest = bytes.subspan(zeros);

  // The number as big-endian 32-bit words; the first word takes the odd leading bytes.
  const size_t nwords = (rest.size() + 3) / 4;
  Words words(nwords);
  {
    size_t w = 0;
    size_t lead = rest.size() % 4 == 0 ? 4 : rest.size() % 4;
    size_t i = 0;
    while (i < rest.size()) {
      uint32_t v = 0;
      for (size_t k = 0; k < lead; ++k) v = (v << 8) | rest[i++];
      words[w++] = v;
      lead = 4;
    }
  }

  // Digits come out least significant first; they are written from the back of `out` after the
  // leading "1"s and moved into place at the end.
  size_t ndigits = 0;
  std::array<char, 64> local_digits;
  std::vector<char> heap_digits;
  const size_t max_digits = base58_max_encoded_len(rest.size()) + kGroupDigits;
  char* digits = local_digits.data();
  if (max_digits > local_digits.size()) {
    heap_digits.resize(max_digits);
    digits = heap_digits.data();
  }
  size_t first = 0;  // first non-zero word
  while (first < nwords) {
    uint64_t rem = 0;
    for (size_t i = first; i < nwords; ++i) {
      const uint64_t cur = (rem << 32) | words[i];
      words[i] = static_cast<uint32_t>(cur / kGroupBase);
      rem = cur % kGroupBase;
    }
    while (first < nwords && words[first] == 0) ++first;
    for (int k = 0; k < kGroupDigits; ++k) {
      digits[ndigits++] = static_cast<char>(rem % 58);
      rem /= 58;
    }
  }
  while (ndigits > 0 && digits[ndigits - 1] == 0) --ndigits;

  size_t pos = 0;
  for (size_t i = 0; i < zeros; ++i) out[pos++] = '1';
  for (size_t i = ndigits; i > 0; --i) out[pos++] = kBase58Alphabet[static_cast<uint8_t>(digits[i - 1])];
  return pos;
}

std::string base58_encode(ByteSpan bytes) {
  std::string s(base58_max_encoded_len(bytes.size()), '\0');
  s.resize(base58_encode_to(bytes, s));
  return s;
}

ZarvyResult<size_t> base58_decode_to(std::string_view text, MutByteSpan out) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > out.size()) return length_error();
  const size_t room = out.size() - zeros;  // bytes left for the number

  // The number as little-endian 32-bit words; one spare word catches the overflow.
  const size_t cap = room / 4 + 2;
  Words words(cap);
  size_t used = 0;

  size_t i = zeros;
  while (i < text.size()) {
    uint32_t acc = 0;
    uint32_t mul = 1;
    for (int k = 0; k < kGroupDigits && i < text.size(); ++k, ++i) {
      const uint8_t c = static_cast<uint8_t>(text[i]);
      const int8_t d = kDigitOf[c];
      if (d < 0) return ZarvyError(ZarvyErrorCode::InvalidFormat, describe_bad_char(c, i));
      acc = acc * 58 + static_cast<uint32_t>(d);
      mul *= 58;
    }
    uint64_t carry = acc;
    for (size_t w = 0; w < used; ++w) {
      const uint64_t t = uint64_t{words[w]} * mul + carry;
      words[w] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      if (used == cap) return length_error();
      words[used++] = static_cast<uint32_t>(carry);
    }
    // The number never shrinks, so once it outgrows the room it stays too long.
    if (used > 0 && (used - 1) * 4 > room) return length_error();
  }

  size_t nbytes = 0;
  if (used > 0) {
    uint32_t top = words[used - 1];
    size_t top_bytes = top >= (1u << 24) ? 4 : top >= (1u << 16) ? 3 : top >= (1u << 8) ? 2 : 1;
    nbytes = (used - 1) * 4 + top_bytes;
  }
  if (nbytes > room) return length_error();

  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros), 0);
  for (size_t b = 0; b < nbytes; ++b) {
    // Byte b counted from the least significant end.
    const uint32_t w = words[b / 4];
    out[zeros + nbytes - 1 - b] = static_cast<uint8_t>(w >> (8 * (b % 4)));
  }
  return zeros + nbytes;
}

ZarvyResult<Bytes> base58_decode(std::string_view text) {
  std::array<uint8_t, kBase58MaxDecodedBytes> buf;
  VESK_TRY(size_t n, base58_decode_to(text, buf));
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vesk_base
