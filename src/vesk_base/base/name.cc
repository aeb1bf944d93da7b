/*
 * Measures, writes and reads the binary forms of links, records and infos, each built from the one
 * before. Encoders pass the unwritten rest of the buffer from part to part, and decoders pass on
 * the unread bytes in the same order. A change to one part's layout therefore has to be made in
 * its measure, encode and decode together.
 */
#include "vesk_base/base/name.h"

#include <fmt/format.h>

namespace vesk_base {
// An unknown tag names where it was refused, as the other enumeration readers do.
#define VESK_NAME_NOT_SUPPORT() \
  ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", __FILE__, __LINE__))

ZarvyResult<size_t> NameLink::raw_measure(Purpose p) const {
  VESK_TRY(size_t tag, VarSizeHelper::raw_measure(target_.index(), p));
  switch (kind()) {
    case Kind::ObjectTarget: return tag + ObjectId::kLen;
    // An empty text still takes two bytes, so "abc" behind a one-byte tag measures 1 + 3 + 2 = 6.
    case Kind::TextTarget: return tag + std::get<1>(target_).size() + 2;
    case Kind::IpTarget: break;
  }
  // One byte more than the 4 or 16 octets: with a one-byte tag, 6 for version 4 and 18 for version
  // 6.
  return tag + (std::get<2>(target_).is_v4() ? 5 : 17);
}

ZarvyResult<MutByteSpan> NameLink::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, VarSizeHelper::raw_encode(target_.index(), buf, p));
  // The visit picks the encoder of the held alternative, while the tag is that alternative's
  // index. Reordering the variant's types would change the wire format and break the match with
  // the decoder's cases.
  return std::visit([&](const auto& v) { return vesk_base::raw_encode(v, rest, p); }, target_);
}

DecodeResult<NameLink> NameLink::raw_decode(ByteSpan buf) {
  VESK_TRY(auto tag, VarSizeHelper::raw_decode(buf));
  switch (tag.first) {
    case 0: {
      VESK_TRY(auto id, vesk_base::raw_decode<ObjectId>(tag.second));
      return std::pair<NameLink, ByteSpan>(object_target(id.first), id.second);
    }
    case 1: {
      VESK_TRY(auto text, vesk_base::raw_decode<std::string>(tag.second));
      return std::pair<NameLink, ByteSpan>(text_target(std::move(text.first)), text.second);
    }
    case 2: {
      VESK_TRY(auto ip, vesk_base::raw_decode<IpAddr>(tag.second));
      return std::pair<NameLink, ByteSpan>(ip_target(ip.first), ip.second);
    }
    default: return VESK_NAME_NOT_SUPPORT();
  }
}

ZarvyResult<size_t> NameRecord::raw_measure(Purpose p) const {
  VESK_TRY(size_t n, link.raw_measure(p));
  return n + record_data.size() + 2;
}

ZarvyResult<MutByteSpan> NameRecord::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, link.raw_encode(buf, p));
  return vesk_base::raw_encode(record_data, rest, p);
}

DecodeResult<NameRecord> NameRecord::raw_decode(ByteSpan buf) {
  VESK_TRY(auto link, NameLink::raw_decode(buf));
  VESK_TRY(auto data, vesk_base::raw_decode<std::string>(link.second));
  return std::pair<NameRecord, ByteSpan>(NameRecord{std::move(link.first), std::move(data.first)}, data.second);
}

ZarvyResult<size_t> NameInfo::raw_measure(Purpose p) const {
  VESK_TRY(size_t map, vesk_base::raw_measure(sub_records, p));
  VESK_TRY(size_t rec, record.raw_measure(p));
  // The single byte is counted even without an owner; the id's length is added only when one is
  // set.
  return map + rec + 1 + (owner ? ObjectId::kLen : 0);
}

ZarvyResult<MutByteSpan> NameInfo::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(MutByteSpan rest, vesk_base::raw_encode(sub_records, buf, p));
  // Continues where the map ended; reusing rest keeps the owner from being written over the
  // record.
  VESK_TRY(rest, record.raw_encode(rest, p));
  return vesk_base::raw_encode(owner, rest, p);
}

DecodeResult<NameInfo> NameInfo::raw_decode(ByteSpan buf) {
  using SubRecords = decltype(NameInfo::sub_records);
  VESK_TRY(auto subs, vesk_base::raw_decode<SubRecords>(buf));
  VESK_TRY(auto rec, NameRecord::raw_decode(subs.second));
  // Reads from the record's leftover bytes, and whatever follows the owner is returned to the
  // caller undecoded.
  VESK_TRY(auto owner, vesk_base::raw_decode<std::optional<ObjectId>>(rec.second));
  return std::pair<NameInfo, ByteSpan>(
      NameInfo{std::move(subs.first), std::move(rec.first), owner.first}, owner.second);
}

ZarvyResult<MutByteSpan> RawCodec<NameState>::raw_encode(NameState s, MutByteSpan buf, Purpose p) {
  return VarSizeHelper::raw_encode(static_cast<uint8_t>(s), buf, p);
}

DecodeResult<NameState> RawCodec<NameState>::raw_decode(ByteSpan buf) {
  VESK_TRY(auto v, VarSizeHelper::raw_decode(buf));
  // Checked before the cast, so 5 becomes State5 while 6 is refused and never turns into a value
  // with no enumerator.
  if (v.first > 5) return VESK_NAME_NOT_SUPPORT();
  return std::pair<NameState, ByteSpan>(static_cast<NameState>(v.first), v.second);
}

}  // namespace vesk_base
