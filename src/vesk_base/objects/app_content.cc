/*
 * Holds the failure texts and the map item codec that the app objects share. An item is read field
 * by field until its reader is at the end, and written back with empty fields left out.
 */
#include "vesk_base/objects/app_content.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_base::app_content {

ZarvyError encode_failure(std::string_view target, size_t have, size_t need) {
  std::string msg = fmt::format("raw_encode failed.err {} except {}", have, need);
  VESK_LOG_ERROR(target, "{}", msg);
  return {ZarvyErrorCode::OutOfLimit, std::move(msg)};
}

// The code becomes Failed whatever the cause's code was; only the cause's text survives.
ZarvyError decode_failure(std::string_view target, const ZarvyError& cause) {
  std::string msg = fmt::format("raw_encode failed.err {}", cause.msg());
  VESK_LOG_ERROR(target, "{}", msg);
  return {ZarvyErrorCode::Failed, std::move(msg)};
}

ZarvyResult<MapItem> read_map_item(pb::Reader& r, bool value_is_string) {
  MapItem item;
  while (!r.at_end()) {
    VESK_TRY(pb::Tag t, r.read_tag());
    if (t.field == 1 || t.field == 2) {
      VESK_TRY(ByteSpan v, r.bytes(t));
      // Keys must be UTF-8 in either case, values only when the map declares them as strings.
      if ((t.field == 1 || value_is_string) && !is_valid_utf8(v)) {
        return ZarvyError(ZarvyErrorCode::InvalidFormat, fmt::format("invalid UTF-8 in string field {}", t.field));
      }
      if (t.field == 1) {
        item.key = as_text(v);
      } else {
        // A view, not a copy: the bytes behind it must outlive the item.
        item.value = v;
      }
    } else {
      VESK_TRY(r.skip(t));
    }
  }
  return item;
}

void write_map_item(pb::Writer& w, uint32_t field, std::string_view key, ByteSpan value) {
  w.tag(field, pb::WireType::Len);
  // Must count exactly the fields written below: a 2-byte key and a 3-byte value give 4 + 5 = 9.
  w.varint(len_field_size_if(1, key.size()) + len_field_size_if(2, value.size()));
  if (!key.empty()) w.string_field(1, key);
  if (!value.empty()) w.bytes_field(2, value);
}

}  // namespace vesk_base::app_content
