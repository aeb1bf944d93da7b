/*
 * Turns application datagrams and reliable-stream segments into wire bytes and back. An encode
 * opens a PackageWriter on the caller's buffer and context, writes fields in a fixed order under
 * flag masks, and closes with finish; the matching decode walks a PackageReader through the same
 * order and masks, so the two must change together. Nested records have no flag word of their own:
 * their raw_encode and raw_decode hand the unused span from one field to the next. SessionData
 * shares its flag word with the stream, so its encoder merges two sources of bits.
 */
#include "vesk_wuq/protocol/v0/datagram.h"

#include <fmt/format.h>

namespace vesk_wuq::protocol {

namespace {
// The one inner type decode accepts. No member holds it, because encode writes this constant
// itself.
constexpr uint8_t kDatagramData = 1;

// Calls f only when v holds a value, so the lambdas passed in need no empty case. A create_time of
// 7 gives "Some(7)".
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}
}  // namespace

// The masks climb one bit per field in write order. Those of the four fields that are not optional
// come to 0x0001 + 0x0002 + 0x0400 + 0x0800 = 0x0C03; each optional that is present adds its own.
ZarvyResult<MutByteSpan> Datagram::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.encode(to_vport, 0x0001));
  VESK_TRY(w.encode(from_vport, 0x0002));
  VESK_TRY(w.option_encode(dest_zone, 0x0004));
  VESK_TRY(w.option_encode(hop_limit, 0x0008));
  VESK_TRY(w.option_encode(sequence, 0x0010));
  VESK_TRY(w.option_encode(piece, 0x0020));
  VESK_TRY(w.option_encode(send_time, 0x0040));
  VESK_TRY(w.option_encode(create_time, 0x0080));
  VESK_TRY(w.option_encode(author_id, 0x0100));
  VESK_TRY(w.option_encode(author, 0x0200));
  VESK_TRY(w.encode(kDatagramData, 0x0400));
  VESK_TRY(w.tail(data, 0x0800));
  return w.finish();
}

DecodeResult<Datagram> Datagram::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  Datagram d;
  VESK_TRY(d.to_vport, r.decode<uint16_t>("Datagram.to_vport", 0x0001));
  VESK_TRY(d.from_vport, r.decode<uint16_t>("Datagram.from_vport", 0x0002));
  VESK_TRY(d.dest_zone, r.option_decode<uint32_t>(0x0004));
  VESK_TRY(d.hop_limit, r.option_decode<uint8_t>(0x0008));
  VESK_TRY(d.sequence, r.option_decode<TempSeq>(0x0010));
  // The extra parentheses keep the comma between the pair's template arguments from splitting the
  // macro's argument list.
  VESK_TRY(d.piece, (r.option_decode<std::pair<uint8_t, uint8_t>>(0x0020)));
  VESK_TRY(d.send_time, r.option_decode<uint64_t>(0x0040));
  VESK_TRY(d.create_time, r.option_decode<uint64_t>(0x0080));
  VESK_TRY(d.author_id, r.option_decode<DeviceId>(0x0100));
  VESK_TRY(d.author, r.option_decode<Device>(0x0200));
  VESK_TRY(auto inner, r.decode<uint8_t>("Datagram.inner_type", 0x0400));
  // Checked before the tail is read, so the bytes of an unknown inner type are never taken as
  // data.
  if (inner != kDatagramData) return ZarvyError(ZarvyErrorCode::InvalidData, "unknown datagram-type");
  VESK_TRY(d.data, r.tail("Datagram.data", 0x0800));
  return std::pair{std::move(d), r.rest()};
}

std::string Datagram::to_string() const {
  return fmt::format("Datagram:{{sequence:{}, create_time:{}, data:{}}}",
                     optional_text(sequence, [](const TempSeq& s) { return s.to_string(); }),
                     optional_text(create_time, [](uint64_t t) { return std::to_string(t); }), data.size());
}

// Each step replaces buf with what is left of it, so the write order is the layout: 4 bytes of
// sequence, 4 of session id, 2 of port.
ZarvyResult<MutByteSpan> SessionSynInfo::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(buf, sequence.raw_encode(buf, p));
  VESK_TRY(buf, from_session_id.raw_encode(buf, p));
  return vesk_base::raw_encode(to_vport, buf, p);
}

// Each field starts at the span the previous one left over (second), and the last leftover goes
// back to the caller.
DecodeResult<SessionSynInfo> SessionSynInfo::raw_decode(ByteSpan buf) {
  VESK_TRY(auto seq, TempSeq::raw_decode(buf));
  VESK_TRY(auto from, IncreaseId::raw_decode(seq.second));
  VESK_TRY(auto port, vesk_base::raw_decode<uint16_t>(from.second));
  return std::pair{SessionSynInfo{seq.first, from.first, port.first}, port.second};
}

// Must clamp exactly as raw_encode does, or the measured size and the written size part. Two
// ranges take 1 + 24 = 25 bytes; 300 ranges are cut to 255 and take 3061.
ZarvyResult<size_t> StreamRanges::raw_measure(Purpose) const {
  return 1 + 12 * std::min(ranges.size(), kMaxRanges);
}

ZarvyResult<MutByteSpan> StreamRanges::raw_encode(MutByteSpan buf, Purpose p) const {
  // The clamp makes the cast to one byte lossless. Without it 300 ranges would announce 300 - 256
  // = 44 and then write far more.
  const size_t n = std::min(ranges.size(), kMaxRanges);
  VESK_TRY(buf, vesk_base::raw_encode(static_cast<uint8_t>(n), buf, p));
  for (size_t i = 0; i < n; ++i) {
    VESK_TRY(buf, vesk_base::raw_encode(ranges[i].pos, buf, p));
    VESK_TRY(buf, vesk_base::raw_encode(ranges[i].length, buf, p));
  }
  return buf;
}

DecodeResult<StreamRanges> StreamRanges::raw_decode(ByteSpan buf) {
  VESK_TRY(auto count, vesk_base::raw_decode<uint8_t>(buf));
  buf = count.second;
  // Tests the whole list before reserving or reading: a count of 3 needs 36 bytes after the count
  // byte. A count of 0 passes even on an empty rest and gives an empty list.
  if (buf.size() < size_t{count.first} * 12) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for StreamRanges");
  }
  StreamRanges out;
  out.ranges.reserve(count.first);  // bounded by the bytes checked above
  // The byte-sized index cannot wrap: with the largest count, 255, the loop ends when i reaches
  // 255.
  for (uint8_t i = 0; i < count.first; ++i) {
    VESK_TRY(auto pos, vesk_base::raw_decode<uint64_t>(buf));
    VESK_TRY(auto len, vesk_base::raw_decode<uint32_t>(pos.second));
    out.ranges.push_back(StreamRange{pos.first, len.first});
    buf = len.second;
  }
  return std::pair{std::move(out), buf};
}

ZarvyResult<MutByteSpan> SessionDataPackageIdPart::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(buf, package_id.raw_encode(buf, p));
  return vesk_base::raw_encode(total_recv, buf, p);
}

DecodeResult<SessionDataPackageIdPart> SessionDataPackageIdPart::raw_decode(ByteSpan buf) {
  VESK_TRY(auto id, IncreaseId::raw_decode(buf));
  VESK_TRY(auto total, vesk_base::raw_decode<uint64_t>(id.second));
  return std::pair{SessionDataPackageIdPart{id.first, total.first}, total.second};
}

// Copies field by field so that the payload's bytes are never touched; the clone's payload stays
// empty. A new member of SessionData has to be added here by hand, or clones lose it.
SessionData SessionData::clone_without_data() const {
  SessionData c;
  c.stream_pos = stream_pos;
  c.ack_stream_pos = ack_stream_pos;
  c.sack = sack;
  c.session_id = session_id;
  c.send_time = send_time;
  c.syn_info = syn_info;
  c.to_session_id = to_session_id;
  c.id_part = id_part;
  c.flags = flags;
  return c;
}

namespace {
// Bits of the flag word that only the encoder sets, from the fields it writes: a copied flag
// word must never announce a field that is not there.
constexpr uint16_t kPresenceBits = 0x0010 | 0x0040 | 0x4000 | SessionData::kSyn;
}  // namespace

// Only the stream's own bits are taken from flags. With flags 0x000D (PackageID, Syn, Ack) but
// neither syn_info nor id_part, masking leaves 0x0009, then clearing the id bits leaves 0x0008, so
// just Ack is carried over.
ZarvyResult<MutByteSpan> SessionData::encode(MutByteSpan buf, MergeEncode& ctx) const {
  uint16_t own = flags & static_cast<uint16_t>(~kPresenceBits);
  // These two bits both carry meaning for the stream and announce id_part, so they may survive
  // only when the part is there to be written.
  if (!id_part) own &= static_cast<uint16_t>(~(kPackageId | kAckPackageId));
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(stream_pos));
  VESK_TRY(w.write(ack_stream_pos));
  VESK_TRY(w.option_encode(sack, 0x0010));
  VESK_TRY(w.write(session_id));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0040));
  VESK_TRY(w.option_encode(syn_info, kSyn));
  VESK_TRY(w.option_encode(to_session_id, 0x4000));
  // The same record goes under either bit. PackageID wins if both are set; if neither is, the part
  // is announced as AckPackageID, so it is never written without a bit.
  if (id_part) {
    VESK_TRY(w.encode(*id_part, (own & kPackageId) ? kPackageId : kAckPackageId));
  }
  VESK_TRY(w.tail(payload, 0));
  // Adds the stream's flags to the word before finish closes the package.
  w.set_bits(own);
  return w.finish();
}

DecodeResult<SessionData> SessionData::decode(ByteSpan buf, MergeDecode& ctx) {
  SessionData d;
  VESK_TRY(ByteSpan rest, decode_into(buf, ctx, d));
  return std::pair{std::move(d), rest};
}

// Assigns every member, so nothing of the package d held before survives a success. On an error
// the members read so far are new and the rest old, with flags still the old word, so d must not
// be used then.
ZarvyResult<ByteSpan> SessionData::decode_into(ByteSpan buf, MergeDecode& ctx, SessionData& d) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(d.stream_pos, r.decode<uint64_t>("SessionData.stream_pos", PackageReader::kAlways));
  VESK_TRY(d.ack_stream_pos, r.decode<uint64_t>("SessionData.ack_stream_pos", PackageReader::kAlways));
  VESK_TRY(d.sack, r.option_decode<StreamRanges>(0x0010));
  VESK_TRY(d.session_id, r.decode<IncreaseId>("SessionData.session_id", PackageReader::kAlways));
  VESK_TRY(d.send_time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0040));
  VESK_TRY(d.syn_info, r.option_decode<SessionSynInfo>(kSyn));
  VESK_TRY(d.to_session_id, r.option_decode<IncreaseId>(0x4000));
  // The mask names both id bits because the encoder may have used either one; flags tells the
  // caller which.
  VESK_TRY(d.id_part, r.option_decode<SessionDataPackageIdPart>(kPackageId | kAckPackageId));
  VESK_TRY(r.tail_into("SessionData.payload", PackageReader::kAlways, d.payload));
  d.flags = r.flags();
  return r.rest();
}

// An absent sack and one with no ranges both print as empty text. The payload appears only as its
// size.
std::string SessionData::to_string() const {
  std::string sack_text;
  if (sack) {
    for (const auto& range : sack->ranges) sack_text += fmt::format("[pos:{},len:{}]", range.pos, range.length);
  }
  std::string flag_text;
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {kPackageId, "|PackageID"}, {kAckPackageId, "|AckPackageID"}, {kSyn, "|Syn"},     {kAck, "|Ack"},
      {kFin, "|Fin"},             {kFinAck, "|FinAck"},             {kReset, "|Reset"}, {kPing, "|Ping"}};
  // Names follow the table's order, so 0x000C prints "|Syn|Ack". Bits without an entry, such as
  // 0x0010 for the sack, are left out.
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) flag_text += name;
  }
  std::string syn_text;
  // Depends on the record, not on the Syn flag, so a package built by hand can show one without
  // the other.
  if (syn_info) {
    syn_text = fmt::format(", syn info {{sequence:{}, from_session_id:{}, to_vport:{}}}",
                           syn_info->sequence.to_string(), syn_info->from_session_id.value, syn_info->to_vport);
  }
  return fmt::format(
      "SessionData {{pos:{},ack_pos:{},sack={},sendtime:{}, session_id:{},to_session_id:{}, payload:{}, flags:{} {}}}",
      stream_pos, ack_stream_pos, sack_text, send_time, session_id.value,
      to_session_id ? std::to_string(to_session_id->value) : std::string("None"), payload.size(), flag_text,
      syn_text);
}

}  // namespace vesk_wuq::protocol
