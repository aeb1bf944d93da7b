#include "vesk_base/objects/nft_list.h"

#include <fmt/format.h>

#include "vesk_base/objects/app_content.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(NFTListType);

namespace {
using namespace app_content;
constexpr std::string_view kT = kNftListTarget;
}  // namespace

ZarvyResult<size_t> NFTListDescContent::raw_measure(Purpose) const {
  size_t n = 0;
  for (const FileDesc& d : nft_list) {
    VESK_TRY(size_t len, d.raw_measure(std::nullopt));
    n += pb::len_field_size(1, pb::len_field_size(1, len));
  }
  return n;
}

ZarvyResult<MutByteSpan> NFTListDescContent::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t need, raw_measure(p));
  if (buf.size() < need) return encode_failure(kT, buf.size(), need);
  pb::Writer w(buf);
  for (const FileDesc& d : nft_list) {
    VESK_TRY(size_t len, d.raw_measure(std::nullopt));
    w.tag(1, pb::WireType::Len);
    w.varint(pb::len_field_size(1, len));
    w.tag(1, pb::WireType::Len);
    w.varint(len);
    MutByteSpan slot = w.reserve(len);
    if (slot.size() != len) return encode_failure(kT, buf.size(), need);
    VESK_TRY(d.raw_encode(slot, std::nullopt));
  }
  return buf.subspan(need);
}

DecodeResult<NFTListDescContent> NFTListDescContent::raw_decode(ByteSpan buf) {
  NFTListDescContent c;
  size_t measured = 0;
  std::optional<ZarvyError> bad_item;
  auto parsed = [&]() -> ZarvyResult<void> {
    pb::Reader r(buf);
    while (!r.at_end()) {
      VESK_TRY(pb::Tag t, r.read_tag());
      if (t.field != 1) {
        VESK_TRY(r.skip(t));
        continue;
      }
      VESK_TRY(pb::Reader item, r.nested(t));
      ByteSpan desc;
      while (!item.at_end()) {
        VESK_TRY(pb::Tag it, item.read_tag());
        if (it.field == 1) {
          VESK_TRY(desc, item.bytes(it));
        } else {
          VESK_TRY(item.skip(it));
        }
      }
      measured += pb::len_field_size(1, len_field_size_if(1, desc.size()));
      if (bad_item) continue;
      auto d = FileDesc::raw_decode(desc);
      if (!d) {
        bad_item = std::move(d).error();
        continue;
      }
      c.nft_list.push_back(std::move(d->first));
    }
    return {};
  }();
  if (!parsed) return decode_failure(kT, parsed.error());
  if (bad_item) return std::move(*bad_item);
  return std::pair<NFTListDescContent, ByteSpan>(std::move(c), rest_after(buf, measured));
}

std::string NFTListDescContent::debug_string() const {
  std::string s;
  for (const FileDesc& d : nft_list) {
    auto id = d.calculate_id();
    fmt::format_to(std::back_inserter(s), "{}{}", s.empty() ? "" : ", ", id ? id->to_string() : std::string("?"));
  }
  return fmt::format("NFTListDescContent {{ nft_list: [{}] }}", s);
}

}  // namespace vesk_base
