// Base58 text of byte strings, with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz". The bytes are one big-endian
// number written most significant digit first; each leading zero byte is one leading "1".
//
//   std::string text = base58_encode(id_bytes);
//   std::array<uint8_t, 64> buf;
//   VESK_TRY(size_t n, base58_decode_to(text, buf));   // no allocation
//
// A decoding failure is InvalidFormat whose message is the fault's description:
// "InvalidBase58Character('0', 3)" (the character and its position) or "InvalidBase58Length"
// (the text decodes to more bytes than the output holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Most bytes base58_decode gives; longer texts fail InvalidBase58Length. Ids are 32 bytes, so this
// leaves room to report a wrong length while bounding the quadratic work on hostile text.
inline constexpr size_t kBase58MaxDecodedBytes = 128;

// The most characters the text of n bytes can take.
constexpr size_t base58_max_encoded_len(size_t n) { return n * 138 / 100 + 1; }

std::string base58_encode(ByteSpan bytes);
// Writes the text into `out`, which must hold base58_max_encoded_len(bytes.size()) characters;
// returns the number of characters written.
size_t base58_encode_to(ByteSpan bytes, std::span<char> out);

// Decodes into the front of `out`; a text needing more than out.size() bytes fails
// InvalidBase58Length. Returns the number of bytes written.
ZarvyResult<size_t> base58_decode_to(std::string_view text, MutByteSpan out);
ZarvyResult<Bytes> base58_decode(std::string_view text);

}  // namespace vesk_base
