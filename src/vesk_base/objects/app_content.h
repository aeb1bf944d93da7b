// The content frame shared by the app objects (DecApp, AppStatus, AppList, NFTList): every
// description and body content is one Protocol Buffers message, measured by the protobuf rules,
// written in field order, and read from exactly the window it is handed. Reading skips unknown
// fields and consumes only the measure of what it decoded, so unknown or repeated fields come
// back as a rest, which the description and body codecs report as leftover and step over.
//
//   if (buf.size() < need) return app_content::encode_failure(kTarget, buf.size(), need);
//   if (!parsed) return app_content::decode_failure(kTarget, parsed.error());
//   return std::pair{content, app_content::rest_after(buf, measured)};
//
// The failure texts are the frame's own ("raw_encode failed.err ...", for encoding and
// decoding alike) and are logged at error level under the content type's target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base::app_content {

inline constexpr std::string_view kDecAppTarget = "vesk_core::app::dec_app";
inline constexpr std::string_view kAppListTarget = "vesk_core::app::app_list";
inline constexpr std::string_view kAppStatusTarget = "vesk_core::app::app_status";
inline constexpr std::string_view kNftListTarget = "vesk_core::nft::nft_list";

// OutOfLimit "raw_encode failed.err {have} except {need}", logged at error level.
[[gnu::cold]] ZarvyError encode_failure(std::string_view target, size_t have, size_t need);
// Failed "raw_encode failed.err {the reader's text}", logged at error level.
[[gnu::cold]] ZarvyError decode_failure(std::string_view target, const ZarvyError& cause);

// A string or bytes field that proto3 leaves out when empty.
constexpr size_t len_field_size_if(uint32_t field, size_t len) { return len ? pb::len_field_size(field, len) : 0; }

// The rest after the bytes a decoded message measures (never past the window).
inline ByteSpan rest_after(ByteSpan window, size_t measured) {
  return window.subspan(std::min(measured, window.size()));
}

inline std::string_view as_text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One item of a map message: 1 key (string), 2 value (string or bytes); unknown fields skipped,
// a repeated field replaced by the later one.
struct MapItem {
  std::string_view key;
  ByteSpan value;
  // The item's measure: its two fields as proto3 writes them.
  size_t byte_size() const { return len_field_size_if(1, key.size()) + len_field_size_if(2, value.size()); }
};
ZarvyResult<MapItem> read_map_item(pb::Reader& item, bool value_is_string);
// Writes one map item as field `field` of the enclosing message.
void write_map_item(pb::Writer& w, uint32_t field, std::string_view key, ByteSpan value);
constexpr size_t map_item_field_size(uint32_t field, size_t key_len, size_t value_len) {
  return pb::len_field_size(field, len_field_size_if(1, key_len) + len_field_size_if(2, value_len));
}

}  // namespace vesk_base::app_content
