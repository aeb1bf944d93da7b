#include "vesk_base/objects/app_status.h"

#include <cstring>

#include <fmt/format.h>

#include "vesk_base/objects/app_content.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(AppStatusType);

namespace {
using namespace app_content;
constexpr std::string_view kT = kAppStatusTarget;

}  // namespace

ZarvyError AppStatusDescContent::encode_short(size_t have) { return encode_failure(kT, have, kEncodedSize); }

DecodeResult<AppStatusDescContent> AppStatusDescContent::raw_decode(ByteSpan buf) {
  // The form every writer makes, taken whole; any other goes through the reader below.
  if (buf.size() == kEncodedSize && buf[0] == 0x0A && buf[1] == 0x20) [[likely]] {
    AppStatusDescContent c;
    std::memcpy(c.id.as_mut_slice().data(), buf.data() + 2, ObjectId::kLen);
    return std::pair<AppStatusDescContent, ByteSpan>(c, buf.subspan(kEncodedSize));
  }
  ByteSpan id_bytes;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field == 1) {
        VESK_TRY(id_bytes, r.bytes(t));
      } else {
        VESK_TRY(r.skip(t));
      }
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  if (id_bytes.size() != ObjectId::kLen) return ObjectId::from_protobuf(Bytes(id_bytes.begin(), id_bytes.end())).error();
  AppStatusDescContent c;
  std::memcpy(c.id.as_mut_slice().data(), id_bytes.data(), ObjectId::kLen);
  return std::pair<AppStatusDescContent, ByteSpan>(c, rest_after(buf, kEncodedSize));
}

std::string AppStatusDescContent::debug_string() const {
  return fmt::format("AppStatusDescContent {{ id: {} }}", id);
}

ZarvyError AppStatusContent::encode_short(size_t have, size_t need) { return encode_failure(kT, have, need); }

DecodeResult<AppStatusContent> AppStatusContent::raw_decode(ByteSpan buf) {
  AppStatusContent c;
  uint32_t wide = 0;
  // A message of the two known fields, each well formed, is read without a result per field;
  // any other (unknown fields, a fault) is read again by the checked reader, which reports it.
  bool plain = true;
  for (pb::Reader r(buf); plain && !r.at_end();) {
    pb::Tag t;
    std::string_view text;
    uint64_t v = 0;
    if (!r.try_tag(t)) {
      plain = false;
    } else if (t.field == 1 && r.try_string(t, text)) {
      c.version.assign(text);
    } else if (t.field == 2 && r.try_varint(t, v)) {
      wide = static_cast<uint32_t>(v);
    } else {
      plain = false;
    }
  }
  if (plain) [[likely]] {
    c.status = static_cast<uint8_t>(wide & 0xFF);
    const size_t measured = AppStatusContent::byte_size(c.version.size(), wide);
    return std::pair<AppStatusContent, ByteSpan>(std::move(c), rest_after(buf, measured));
  }
  c = AppStatusContent{};
  wide = 0;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field == 1) {
        VESK_TRY(c.version, r.string(t));
      } else if (t.field == 2) {
        VESK_TRY(uint64_t v, r.varint(t));
        wide = static_cast<uint32_t>(v);  // a uint32 field keeps the low 32 bits
      } else {
        VESK_TRY(r.skip(t));
      }
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  c.status = static_cast<uint8_t>(wide & 0xFF);
  // The measure counts the status as decoded, before it is cut to a byte.
  const size_t measured = AppStatusContent::byte_size(c.version.size(), wide);
  return std::pair<AppStatusContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string AppStatusContent::debug_string() const {
  return fmt::format("AppStatusContent {{ version: \"{}\", status: {} }}", version, status);
}

}  // namespace vesk_base
