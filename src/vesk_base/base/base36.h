// Base36 text of byte strings: a case-insensitive second text form of object and chunk ids.
//
//   std::string t = to_base36(bytes);            // lower case, "0" per leading zero byte
//   VESK_TRY(Bytes b, from_base36(t));           // capitals read as small letters
//
// The conversion reads the bytes as one big-endian unsigned number; each leading zero byte is
// one leading digit 0 and the other way round, so the byte length survives a round trip.
#pragma once

#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

inline constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// The base36 text of `bytes`, lower case; the empty string gives the empty text. Never fails.
std::string to_base36(ByteSpan bytes);

// The bytes that `text` spells. Any character outside the alphabet (after folding ASCII
// capitals) fails InvalidFormat "convert string to base36 error! <text>, <fault>".
ZarvyResult<Bytes> from_base36(std::string_view text);

}  // namespace vesk_base
