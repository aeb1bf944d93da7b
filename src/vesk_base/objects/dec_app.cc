#include "vesk_base/objects/dec_app.h"

#include <fmt/format.h>

#include "vesk_base/objects/app_content.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(DecAppType);

namespace {
using namespace app_content;
constexpr std::string_view kT = kDecAppTarget;

std::string quoted_map(const std::map<std::string, std::string, std::less<>>& m) {
  std::string out;
  for (const auto& [k, v] : m) fmt::format_to(std::back_inserter(out), "{}\"{}\": \"{}\"", out.empty() ? "" : ", ", k, v);
  return out;
}
std::string quoted_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}
}  // namespace

ZarvyResult<size_t> DecAppDescContent::raw_measure(Purpose) const { return len_field_size_if(1, id.size()); }

ZarvyResult<MutByteSpan> DecAppDescContent::raw_encode(MutByteSpan buf, Purpose) const {
  const size_t need = len_field_size_if(1, id.size());
  if (buf.size() < need) return encode_failure(kT, buf.size(), need);
  pb::Writer w(buf);
  if (!id.empty()) w.string_field(1, id);
  return buf.subspan(need);
}

DecodeResult<DecAppDescContent> DecAppDescContent::raw_decode(ByteSpan buf) {
  DecAppDescContent c;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field == 1) {
        VESK_TRY(c.id, r.string(t));
      } else {
        VESK_TRY(r.skip(t));
      }
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  const size_t measured = len_field_size_if(1, c.id.size());
  return std::pair<DecAppDescContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string DecAppDescContent::debug_string() const { return fmt::format("DecAppDescContent {{ id: \"{}\" }}", id); }

ZarvyResult<size_t> DecAppContent::raw_measure(Purpose) const {
  size_t n = 0;
  for (const auto& [k, v] : source) n += map_item_field_size(1, k.size(), ObjectId::kLen);
  for (const auto& [k, v] : source_desc) n += map_item_field_size(2, k.size(), v.size());
  if (icon) n += pb::len_field_size(3, icon->size());
  if (desc) n += pb::len_field_size(4, desc->size());
  for (const auto& [k, v] : tags) n += map_item_field_size(5, k.size(), v.size());
  return n;
}

ZarvyResult<MutByteSpan> DecAppContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t need, raw_measure(p));
  if (buf.size() < need) return encode_failure(kT, buf.size(), need);
  pb::Writer w(buf);
  for (const auto& [k, v] : source) write_map_item(w, 1, k, v.as_slice());
  for (const auto& [k, v] : source_desc) write_map_item(w, 2, k, as_bytes(v));
  if (icon) w.string_field(3, *icon);
  if (desc) w.string_field(4, *desc);
  for (const auto& [k, v] : tags) write_map_item(w, 5, k, as_bytes(v));
  return buf.subspan(need);
}

DecodeResult<DecAppContent> DecAppContent::raw_decode(ByteSpan buf) {
  DecAppContent c;
  size_t measured = 0;
  // The message is read whole before its items are converted, so a malformed message reports
  // as such even behind an item that would not convert.
  std::optional<ZarvyError> bad_item;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      switch (t.field) {
        case 1:
        case 2:
        case 5: {
          VESK_TRY(pb::Reader sub, r.nested(t));
          VESK_TRY(MapItem item, read_map_item(sub, t.field != 1));
          measured += pb::len_field_size(t.field, item.byte_size());
          if (bad_item) break;
          if (t.field == 1) {
            auto id = ObjectId::clone_from_slice(item.value);
            if (!id) {
              bad_item = std::move(id).error();
              break;
            }
            c.source.insert_or_assign(std::string(item.key), *id);
          } else {
            auto& m = t.field == 2 ? c.source_desc : c.tags;
            m.insert_or_assign(std::string(item.key), std::string(as_text(item.value)));
          }
          break;
        }
        case 3:
        case 4: {
          VESK_TRY(std::string s, r.string(t));
          (t.field == 3 ? c.icon : c.desc) = std::move(s);
          break;
        }
        default: VESK_TRY(r.skip(t));
      }
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  if (bad_item) return std::move(*bad_item);
  // A repeated optional field keeps its last value, and only that one is measured.
  if (c.icon) measured += pb::len_field_size(3, c.icon->size());
  if (c.desc) measured += pb::len_field_size(4, c.desc->size());
  return std::pair<DecAppContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string DecAppContent::debug_string() const {
  std::string src;
  for (const auto& [k, v] : source) fmt::format_to(std::back_inserter(src), "{}\"{}\": {}", src.empty() ? "" : ", ", k, v);
  return fmt::format("DecAppContent {{ source: {{{}}}, source_desc: {{{}}}, icon: {}, desc: {}, tags: {{{}}} }}", src,
                     quoted_map(source_desc), quoted_opt(icon), quoted_opt(desc), quoted_map(tags));
}

}  // namespace vesk_base
