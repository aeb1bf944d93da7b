/*
 * Converts channel commands and data pieces to and from their wire form. Interest, RespInterest
 * and PieceControl start with a code byte and a 16-bit flag word telling which optional fields
 * follow; PieceData has a fixed header instead. Encoders write the code byte and return the unused
 * end of the buffer, whereas decoders start just behind that byte. Fields carry no tags, so each
 * encoder and its decoder must keep the same field order. split_send builds on the PieceControl
 * encoder to spread a long loss list over several packages.
 */
#include "vesk_wuq/ndn/channel/protocol/v0.h"

#include <fmt/format.h>

#include <cstring>

namespace vesk_wuq::ndn {

namespace {

// Flag bits are numbered separately for each command, so 0x01 stands for the referer in an
// Interest but for the redirect in a RespInterest. Both ends must agree on the values and on the
// order in which the optional fields are written.
constexpr uint16_t kInterestReferer = 0x01;
constexpr uint16_t kInterestFrom = 0x02;
constexpr uint16_t kInterestGroupPath = 0x04;
constexpr uint16_t kRespRedirect = 0x01;
constexpr uint16_t kRespRedirectReferer = 0x02;
constexpr uint16_t kRespTo = 0x04;
constexpr uint16_t kControlMaxIndex = 0x01;
constexpr uint16_t kControlLostIndex = 0x02;

// Bytes of one lost range on the wire: start and end, u32 each.
constexpr size_t kRangeLen = 8;

// Where a piece's fields lie behind its code byte: the estimate and the session id (u32 each),
// the chunk id, the description.
constexpr size_t kPieceChunkAt = 8;
constexpr size_t kPieceDescAt = kPieceChunkAt + ChunkId::kLen;
// Ties the offsets to the length that the size checks use. If a field changes size without the
// header length following, the build stops here rather than the in-place reads and writes going
// astray.
static_assert(kPieceDescAt + PieceDesc::kLen == PieceData::kMaxHeaderLen);

// The printed form is picked at compile time: text is quoted and escaped, a number is printed
// plainly, as in Some(7), and other types use their own to_string().
template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("Some({})", *v);
  } else {
    return fmt::format("Some({})", v->to_string());
  }
}

// Decodes one value from the front of buf and moves buf past it, so successive calls walk through
// the package. On failure buf stays where it was. The explicit move is needed because a member of
// a local pair is not moved on return by itself.
template <class T>
ZarvyResult<T> take(ByteSpan& buf) {
  VESK_TRY(auto d, vesk_base::raw_decode<T>(buf));
  buf = d.second;
  return std::move(d.first);
}

// Writes the count and then each range as two u32 values. Space for the whole list is checked once
// the count is written: three ranges need 24 bytes behind it.
ZarvyResult<MutByteSpan> encode_ranges(std::span<const IndexRange> ranges, MutByteSpan buf) {
  VESK_TRY(buf, vesk_base::VarSizeHelper::raw_encode(ranges.size(), buf));
  if (buf.size() < ranges.size() * kRangeLen) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u32");
  }
  for (const IndexRange& r : ranges) {
    VESK_TRY(buf, vesk_base::raw_encode(r.start, buf));
    VESK_TRY(buf, vesk_base::raw_encode(r.end, buf));
  }
  return buf;
}

ZarvyResult<std::vector<IndexRange>> decode_ranges(ByteSpan& buf) {
  VESK_TRY(auto counted, vesk_base::VarSizeHelper::raw_decode(buf));
  const size_t count = counted.first;
  buf = counted.second;
  // A hostile count must not make us reserve what the package cannot hold.
  if (count > buf.size() / kRangeLen) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for vec");
  }
  std::vector<IndexRange> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    VESK_TRY(uint32_t start, take<uint32_t>(buf));
    VESK_TRY(uint32_t end, take<uint32_t>(buf));
    out.push_back({start, end});
  }
  return out;
}

}  // namespace

// Reserves three bytes for the code and the flags. The flags are known only after the optional
// fields have been encoded, so they stay zero until finish().
ZarvyResult<FlagsEncodeContext> FlagsEncodeContext::begin(MutByteSpan buf, uint8_t code) {
  if (buf.size() < 3) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8");
  buf[0] = code;
  buf[1] = 0;
  buf[2] = 0;
  return FlagsEncodeContext(buf, buf.subspan(3));
}

// Stores the collected flags high byte first, so 0x0005 becomes 00 05. It must follow the last
// option_encode call; a flag added later would not reach the buffer, and the decoder would not
// look for that field.
MutByteSpan FlagsEncodeContext::finish() {
  whole_[1] = static_cast<uint8_t>(flags_ >> 8);
  whole_[2] = static_cast<uint8_t>(flags_);
  return rest_;
}

// ---- Interest -------------------------------------------------------------------------------

ZarvyResult<MutByteSpan> Interest::raw_encode_with_context(MutByteSpan buf,
                                                           std::optional<TempSeq>& sequence) const {
  // The session id is not written into the body. It leaves through sequence for the caller to
  // carry, and decoding needs it handed back the same way.
  sequence = session_id;
  VESK_TRY(auto ctx, FlagsEncodeContext::begin(buf, static_cast<uint8_t>(ChannelCmdCode::Interest)));
  VESK_TRY(ctx.encode(chunk));
  VESK_TRY(ctx.encode(prefer_type));
  VESK_TRY(ctx.option_encode(referer, kInterestReferer));
  VESK_TRY(ctx.option_encode(from, kInterestFrom));
  VESK_TRY(ctx.option_encode(group_path, kInterestGroupPath));
  return ctx.finish();
}

DecodeResult<Interest> Interest::raw_decode_with_context(ByteSpan buf,
                                                         const std::optional<TempSeq>& sequence) {
  // Without a sequence there is no session id to restore, so the package is refused before its
  // body is read.
  if (!sequence) {
    return ZarvyError(ZarvyErrorCode::InvalidData, "Interest package should has sequence");
  }
  Interest v;
  v.session_id = *sequence;
  VESK_TRY(uint16_t flags, take<uint16_t>(buf));
  FlagsDecodeContext ctx{flags};
  VESK_TRY(v.chunk, take<ChunkId>(buf));
  VESK_TRY(v.prefer_type, take<ChunkCodecDesc>(buf));
  // An option whose flag is unset takes no bytes, so these calls must follow the encoder's order
  // or a later field would be read from the wrong place.
  VESK_TRY(ctx.option_decode(buf, kInterestReferer, v.referer));
  VESK_TRY(ctx.option_decode(buf, kInterestFrom, v.from));
  VESK_TRY(ctx.option_decode(buf, kInterestGroupPath, v.group_path));
  return std::pair{std::move(v), buf};
}

std::string Interest::to_string() const {
  return fmt::format("Interest{{session_id:{}, chunk:{}, prefer_type:{}, referer:{}, from:{}, "
                     "group_path:{}}}",
                     session_id.to_string(), chunk.to_string(), prefer_type.to_string(),
                     opt_text(referer), opt_text(from), opt_text(group_path));
}

// ---- RespInterest ---------------------------------------------------------------------------

ZarvyResult<MutByteSpan> RespInterest::raw_encode_with_context(
    MutByteSpan buf, std::optional<TempSeq>& sequence) const {
  // As with Interest, the session id travels outside the body, through sequence.
  sequence = session_id;
  VESK_TRY(auto ctx,
           FlagsEncodeContext::begin(buf, static_cast<uint8_t>(ChannelCmdCode::RespInterest)));
  VESK_TRY(ctx.encode(chunk));
  // The error code is sent as a u16 and is always present; the decoder turns it back with
  // from_u16.
  VESK_TRY(ctx.encode(err.into_u16()));
  VESK_TRY(ctx.option_encode(redirect, kRespRedirect));
  VESK_TRY(ctx.option_encode(redirect_referer, kRespRedirectReferer));
  VESK_TRY(ctx.option_encode(to, kRespTo));
  return ctx.finish();
}

DecodeResult<RespInterest> RespInterest::raw_decode_with_context(
    ByteSpan buf, const std::optional<TempSeq>& sequence) {
  if (!sequence) {
    return ZarvyError(ZarvyErrorCode::InvalidData, "RespInterest package should has sequence");
  }
  RespInterest v;
  v.session_id = *sequence;
  VESK_TRY(uint16_t flags, take<uint16_t>(buf));
  FlagsDecodeContext ctx{flags};
  VESK_TRY(v.chunk, take<ChunkId>(buf));
  VESK_TRY(uint16_t err, take<uint16_t>(buf));
  v.err = ZarvyErrorCode::from_u16(err);
  VESK_TRY(ctx.option_decode(buf, kRespRedirect, v.redirect));
  VESK_TRY(ctx.option_decode(buf, kRespRedirectReferer, v.redirect_referer));
  VESK_TRY(ctx.option_decode(buf, kRespTo, v.to));
  return std::pair{std::move(v), buf};
}

std::string RespInterest::to_string() const {
  return fmt::format("RespInterest{{session_id:{}, chunk:{}, err:{}, redirect:{}, "
                     "redirect_referer:{}, to:{}}}",
                     session_id.to_string(), chunk.to_string(), err.into_u16(),
                     opt_text(redirect), opt_text(redirect_referer), opt_text(to));
}

// ---- PieceData ------------------------------------------------------------------------------

ZarvyResult<MutByteSpan> PieceData::encode_header(MutByteSpan buf, TempSeq session_id,
                                                  const ChunkId& chunk, const PieceDesc& desc) {
  // The extra byte is the code, which kMaxHeaderLen does not count. For the same reason each
  // offset below has 1 added to the constants, which start behind the code.
  if (buf.size() < kMaxHeaderLen + 1) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for PieceData header");
  }
  // Written in place, as decode_view_into reads it: an encoder per field cost a result and a
  // call each, for every piece sent.
  using vesk_base::codec_internal::store_be;
  uint8_t* p = buf.data();
  p[0] = static_cast<uint8_t>(ChannelCmdCode::PieceData);
  // Zero means no estimate. reset_estimate can fill these four bytes later without encoding the
  // header again.
  store_be<uint32_t>(p + 1, 0);
  store_be<uint32_t>(p + 1 + 4, session_id.value);
  std::memcpy(p + 1 + kPieceChunkAt, chunk.as_array().data(), ChunkId::kLen);
  // The description takes its kind in one byte, then the index in four and the size in two, all
  // big-endian. decode_view_into reads the same offsets, so the two must change together.
  p[1 + kPieceDescAt] = static_cast<uint8_t>(desc.kind);
  store_be<uint32_t>(p + 1 + kPieceDescAt + 1, desc.index);
  store_be<uint16_t>(p + 1 + kPieceDescAt + 5, desc.size);
  return buf.subspan(1 + kMaxHeaderLen);
}

// Expects the span to begin at the code byte, which puts the estimate in bytes 1 to 4. The length
// is not checked here, so the caller must pass at least five bytes. A value of zero will be read
// back as no estimate.
void PieceData::reset_estimate(MutByteSpan encoded, uint32_t est_seq) {
  encoded[1] = static_cast<uint8_t>(est_seq >> 24);
  encoded[2] = static_cast<uint8_t>(est_seq >> 16);
  encoded[3] = static_cast<uint8_t>(est_seq >> 8);
  encoded[4] = static_cast<uint8_t>(est_seq);
}

// Fills v without copying the payload: v.data points into buf, which must outlive it. When
// decoding fails, v may already hold some of the new fields.
ZarvyResult<void> PieceData::decode_view_into(ByteSpan buf, PieceDataView& v) {
  using vesk_base::codec_internal::load_be;
  // Every piece of a transfer takes this path: a whole header with a known kind is read in
  // place, where a decoder per field cost a result and a call each, per 1.4 KB. Anything else
  // goes field by field below, which tells what is wrong with it.
  if (buf.size() >= kMaxHeaderLen && buf[kPieceDescAt] <= static_cast<uint8_t>(PieceDesc::Kind::Range)) [[likely]] {
    const uint8_t* p = buf.data();
    const uint32_t est = load_be<uint32_t>(p);
    // Zero on the wire becomes nullopt, so an estimate of zero cannot be told from a missing one.
    v.est_seq = est != 0 ? std::optional<uint32_t>(est) : std::nullopt;
    v.session_id = TempSeq(load_be<uint32_t>(p + 4));
    vesk_base::ObjectId::Array id;
    std::memcpy(id.data(), p + kPieceChunkAt, id.size());
    v.chunk = ChunkId(id);
    v.desc = PieceDesc{static_cast<PieceDesc::Kind>(p[kPieceDescAt]), load_be<uint32_t>(p + kPieceDescAt + 1),
                       load_be<uint16_t>(p + kPieceDescAt + 5)};
    // A buffer that ends with the header gives an empty payload, not an error.
    v.data = buf.subspan(kMaxHeaderLen);
    return {};
  }
  // This path must keep the field order and the zero rule of the in-place read above, or the same
  // bytes could decode differently.
  VESK_TRY(uint32_t est, take<uint32_t>(buf));
  v.est_seq = est != 0 ? std::optional<uint32_t>(est) : std::nullopt;
  VESK_TRY(v.session_id, take<TempSeq>(buf));
  VESK_TRY(v.chunk, take<ChunkId>(buf));
  VESK_TRY(v.desc, take<PieceDesc>(buf));
  v.data = buf;
  return {};
}

ZarvyResult<PieceDataView> PieceData::decode_view(ByteSpan buf) {
  PieceDataView v;
  VESK_TRY(decode_view_into(buf, v));
  return v;
}

// Copies the payload into its own Bytes, so unlike a view the result does not depend on buf
// staying alive.
ZarvyResult<PieceData> PieceData::decode_from_raw_data(ByteSpan buf) {
  VESK_TRY(PieceDataView v, decode_view(buf));
  return PieceData{v.est_seq, v.session_id, v.chunk, v.desc, Bytes(v.data.begin(), v.data.end())};
}

ZarvyResult<MutByteSpan> PieceData::raw_encode(MutByteSpan buf) const {
  VESK_TRY(MutByteSpan rest, encode_header(buf, session_id, chunk, desc));
  // encode_header has just cleared the estimate, so it can only be set after that call.
  if (est_seq) reset_estimate(buf, *est_seq);
  // The payload is checked after the header is written, so a failure here leaves a header without
  // data in buf.
  if (rest.size() < data.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for PieceData data");
  }
  std::copy(data.begin(), data.end(), rest.begin());
  return rest.subspan(data.size());
}

// ---- PieceControl ---------------------------------------------------------------------------

ZarvyResult<MutByteSpan> PieceControl::raw_encode(MutByteSpan buf) const {
  VESK_TRY(auto ctx,
           FlagsEncodeContext::begin(buf, static_cast<uint8_t>(ChannelCmdCode::PieceControl)));
  // Unlike Interest and RespInterest, this command carries its sequence and session id in the
  // body.
  VESK_TRY(ctx.encode(sequence));
  VESK_TRY(ctx.encode(session_id));
  VESK_TRY(ctx.encode(chunk));
  VESK_TRY(ctx.encode(static_cast<uint8_t>(command)));
  VESK_TRY(ctx.option_encode(max_index, kControlMaxIndex));
  // finish() assigns both flag bytes, so the lost-index bit has to be OR-ed in afterwards or it
  // would be overwritten. With max_index present the low byte goes from 0x01 to 0x03.
  MutByteSpan rest = ctx.finish();
  if (!lost_index) return rest;
  // The list is the last field: its flag goes in after the fact.
  buf[2] |= kControlLostIndex;
  return encode_ranges(*lost_index, rest);
}

DecodeResult<PieceControl> PieceControl::raw_decode(ByteSpan buf) {
  PieceControl v;
  VESK_TRY(uint16_t flags, take<uint16_t>(buf));
  FlagsDecodeContext ctx{flags};
  VESK_TRY(v.sequence, take<TempSeq>(buf));
  VESK_TRY(v.session_id, take<TempSeq>(buf));
  VESK_TRY(v.chunk, take<ChunkId>(buf));
  VESK_TRY(uint8_t command, take<uint8_t>(buf));
  // Limits the value to the four commands before the cast, which also keeps the table lookup in
  // to_string() within bounds.
  if (command > 3) {
    return ZarvyError(ZarvyErrorCode::InvalidData, "invalid piece control command code");
  }
  v.command = static_cast<PieceControlCommand>(command);
  VESK_TRY(ctx.option_decode(buf, kControlMaxIndex, v.max_index));
  // The flag keeps an empty list apart from no list: set with a count of zero, it gives a present
  // but empty lost_index.
  if (flags & kControlLostIndex) {
    VESK_TRY(v.lost_index, decode_ranges(buf));
  }
  return std::pair{std::move(v), buf};
}

std::string PieceControl::to_string() const {
  // Indexed by the numeric command value, so the names must stay in that order.
  static constexpr const char* kCommands[] = {"Continue", "Finish", "Pause", "Cancel"};
  std::string lost = "None";
  if (lost_index) {
    lost = "Some([";
    for (size_t i = 0; i < lost_index->size(); ++i) {
      if (i) lost += ", ";
      lost += (*lost_index)[i].to_string();
    }
    lost += "])";
  }
  return fmt::format("PieceControl{{sequence:{}, session_id:{}, chunk:{}, command:{}, "
                     "max_index:{}, lost_index:{}}}",
                     sequence.to_string(), session_id.to_string(), chunk.to_string(),
                     kCommands[static_cast<uint8_t>(command)], opt_text(max_index), lost);
}

// Sends a command as one package, or as several when a Continue lists more than kRangesPerPackage
// ranges. Were that limit 100, 250 ranges would go out as 100, 100 and 50. The packages repeat the
// same sequence, session id, chunk and max_index and differ only in their slice of the list.
ZarvyResult<void> split_send(const PieceControl& cmd, RawDataTunnel& tunnel) {
  std::array<uint8_t, kCommandBufferLen> buf{};
  const size_t header = tunnel.raw_data_header_len();
  if (header >= buf.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "raw data header too long");
  }
  // The front of the buffer is left free for the tunnel's header, and the command is encoded
  // behind it.
  const MutByteSpan body = MutByteSpan(buf).subspan(header);
  const auto& lost = cmd.lost_index;
  // Other commands are not split, however long their list; one that does not fit the buffer fails
  // in raw_encode.
  if (cmd.command != PieceControlCommand::Continue || !lost ||
      lost->size() <= PieceControl::kRangesPerPackage) {
    VESK_TRY(MutByteSpan tail, cmd.raw_encode(body));
    // The tail reaches to the end of the buffer, so subtracting it leaves the header room plus the
    // encoded bytes. If 900 of 1,000 bytes are unused, 100 are sent.
    return tunnel.send_raw_data(MutByteSpan(buf).first(buf.size() - tail.size()));
  }
  // The fixed part once; every package rewrites max_index and its slice behind it.
  PieceControl fixed = cmd;
  // Both optional fields are cleared so that the encoding ends where max_index would begin; slot
  // marks that place.
  fixed.lost_index.reset();
  fixed.max_index.reset();
  VESK_TRY(MutByteSpan slot, fixed.raw_encode(body));
  // The fixed part was encoded with no flags, so the bits for what the loop adds are set by hand,
  // once for the whole run.
  body[2] |= kControlLostIndex | (cmd.max_index ? kControlMaxIndex : 0);
  for (size_t at = 0; at < lost->size(); at += PieceControl::kRangesPerPackage) {
    // Starting from slot again overwrites the previous package's max_index and ranges and leaves
    // the fixed part as it is.
    MutByteSpan rest = slot;
    if (cmd.max_index) {
      VESK_TRY(rest, vesk_base::raw_encode(*cmd.max_index, rest));
    }
    const size_t n = std::min(PieceControl::kRangesPerPackage, lost->size() - at);
    VESK_TRY(MutByteSpan tail, encode_ranges(std::span(*lost).subspan(at, n), rest));
    // The length is worked out per package, since the last slice may be shorter. An error ends the
    // loop, but packages sent before it are not taken back.
    VESK_TRY(tunnel.send_raw_data(MutByteSpan(buf).first(buf.size() - tail.size())));
  }
  return {};
}

}  // namespace vesk_wuq::ndn
