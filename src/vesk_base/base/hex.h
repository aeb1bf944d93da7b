// The system's one hex codec: lower-case digits out, either case in.
//
//   std::string s = hex_encode(bytes);                       // "00ab"
//   VESK_TRY(Bytes back, hex_decode("00AB"));                // fails HexError "hex error: ..."
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_base {

// Two lower-case digits per byte, high half first.
std::string hex_encode(std::span<const uint8_t> bytes);
void hex_encode_append(std::span<const uint8_t> bytes, std::string& out);

// Decodes `text` into `out`, which must hold exactly text.size() / 2 bytes. An odd length or
// a character that is no hex digit fails HexError with "hex error: " and the decoder's text.
ZarvyResult<void> hex_decode_into(std::string_view text, std::span<uint8_t> out);
ZarvyResult<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace vesk_base
