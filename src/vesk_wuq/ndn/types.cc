/*
 * Completes, compares, serializes and checks the descriptions of how a chunk is cut into pieces. A
 * description may leave start, end or step open; fill_values settles them for one chunk, and
 * support_desc compares two descriptions while values may still be open. The encoders and decoders
 * pass along the unused rest of the buffer, so fields must be written and read in the same order.
 * Decoding checks only the form; whether the values suit a chunk is decided by
 * validate_stream_desc and validate_piece.
 */
#include "vesk_wuq/ndn/types.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vesk_wuq::ndn {

namespace {

// These bits are the wire format shared by raw_encode and raw_decode; changing one alters what
// remote devices read.
constexpr uint16_t kFlagStream = 0x01;
constexpr uint16_t kFlagRaptor = 0x02;
constexpr uint16_t kFlagStart = 0x04;
constexpr uint16_t kFlagEnd = 0x08;
constexpr uint16_t kFlagStep = 0x10;

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

[[gnu::cold]] ZarvyError invalid_param(std::string msg) {
  return ZarvyError(ZarvyErrorCode::InvalidParam, std::move(msg));
}

// |step| without overflow: INT32_MIN has no positive counterpart in 32 bits.
int64_t abs_step(int32_t step) { return std::llabs(static_cast<int64_t>(step)); }

}  // namespace

std::string IndexRange::to_string() const { return fmt::format("{}..{}", start, end); }

std::string PieceDesc::to_string() const {
  return fmt::format("{}({}, {})", kind == Kind::Range ? "Range" : "Raptor", index, size);
}

ZarvyResult<MutByteSpan> PieceDesc::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(buf, vesk_base::raw_encode(static_cast<uint8_t>(kind), buf, p));
  VESK_TRY(buf, vesk_base::raw_encode(index, buf, p));
  return vesk_base::raw_encode(size, buf, p);
}

DecodeResult<PieceDesc> PieceDesc::raw_decode(ByteSpan buf) {
  VESK_TRY(auto tag, vesk_base::raw_decode<uint8_t>(buf));
  // Checked before the cast below, because Kind names only the values 0 and 1.
  if (tag.first > 1) return ZarvyError(ZarvyErrorCode::InvalidData, "invalid piece desc type code");
  VESK_TRY(auto index, vesk_base::raw_decode<uint32_t>(tag.second));
  VESK_TRY(auto size, vesk_base::raw_decode<uint16_t>(index.second));
  return std::pair{PieceDesc{static_cast<Kind>(tag.first), index.first, size.first}, size.second};
}

ZarvyResult<ChunkCodecDesc> ChunkCodecDesc::fill_values(const ChunkId& chunk) const {
  switch (kind) {
    case Kind::Unknown:
      return *this;
    case Kind::Raptor:
      return ZarvyError(ZarvyErrorCode::NotSupport, "raptor codec not supported");
    case Kind::Stream:
      break;
  }
  // A zero step would divide by zero below.
  if (step && (*step == 0 || *step == INT32_MIN)) {
    return invalid_param(fmt::format("invalid stream step {}", *step));
  }
  const int32_t filled_step = step.value_or(static_cast<int32_t>(kPieceSize));
  // The sign gives only the direction, so the count uses the magnitude: 3000 bytes with step -1416
  // give (3000 + 1415) / 1416 = 3 pieces.
  const uint64_t t = static_cast<uint64_t>(abs_step(filled_step));
  // In 64 bits: a chunk near 4 GiB would wrap the 32-bit sum and give a tiny end.
  const uint32_t filled_end =
      end ? *end : static_cast<uint32_t>((static_cast<uint64_t>(chunk.len()) + t - 1) / t);
  // A start or end that was already present is kept without comparing it to the chunk;
  // validate_stream_desc does that.
  return stream(start.value_or(0), filled_end, filled_step);
}

ZarvyResult<bool> ChunkCodecDesc::support_desc(const ChunkCodecDesc& asked) const {
  switch (kind) {
    case Kind::Unknown:
      // Decided before `asked` is looked at, so an Unknown source accepts a Raptor request too.
      return true;
    case Kind::Raptor:
      return ZarvyError(ZarvyErrorCode::NotSupport, "raptor codec not supported");
    case Kind::Stream:
      break;
  }
  if (asked.kind == Kind::Unknown) return true;
  if (asked.kind == Kind::Raptor) return false;
  if (step && asked.step) {
    // A negative product means the two run in opposite directions. It is widened first because two
    // 32-bit steps can overflow 32 bits.
    if (static_cast<int64_t>(*step) * *asked.step < 0) return false;
    // The asked pieces may be smaller than the source's but not larger: a source step of 1416
    // serves 1000 and refuses 2000.
    if (abs_step(*asked.step) > abs_step(*step)) return false;
  }
  // The asked window must lie inside the source's: 2..10 serves 3..8 but not 1..8. An open bound
  // on either side skips its test.
  if (start && asked.start && *start > *asked.start) return false;
  if (end && asked.end && *end < *asked.end) return false;
  return true;
}

std::string ChunkCodecDesc::to_string() const {
  if (kind == Kind::Unknown) return "Unknown";
  return fmt::format("{}({}, {}, {})", kind == Kind::Stream ? "Stream" : "Raptor",
                     opt_text(start), opt_text(end), opt_text(step));
}

// Must agree with what raw_encode writes: two bytes of flags and four for each present value, so
// 14 for a filled stream.
ZarvyResult<size_t> ChunkCodecDesc::raw_measure(Purpose) const {
  if (kind == Kind::Unknown) return size_t{2};
  return size_t{2} + (start ? 4 : 0) + (end ? 4 : 0) + (step ? 4 : 0);
}

ZarvyResult<MutByteSpan> ChunkCodecDesc::raw_encode(MutByteSpan buf, Purpose p) const {
  // Unknown is the zero word alone; start, end and step are not written even if set.
  if (kind == Kind::Unknown) return vesk_base::raw_encode(uint16_t{0}, buf, p);
  uint16_t flags = kind == Kind::Stream ? kFlagStream : kFlagRaptor;
  if (start) flags |= kFlagStart;
  if (end) flags |= kFlagEnd;
  if (step) flags |= kFlagStep;
  // The flags go first because the decoder learns from them which values follow.
  VESK_TRY(buf, vesk_base::raw_encode(flags, buf, p));
  if (start) {
    VESK_TRY(buf, vesk_base::raw_encode(*start, buf, p));
  }
  if (end) {
    VESK_TRY(buf, vesk_base::raw_encode(*end, buf, p));
  }
  if (step) {
    VESK_TRY(buf, vesk_base::raw_encode(*step, buf, p));
  }
  return buf;
}

DecodeResult<ChunkCodecDesc> ChunkCodecDesc::raw_decode(ByteSpan buf) {
  VESK_TRY(auto flags, vesk_base::raw_decode<uint16_t>(buf));
  ByteSpan rest = flags.second;
  if (flags.first == 0) return std::pair{ChunkCodecDesc{}, rest};
  ChunkCodecDesc d;
  // Stream is tested first, so a word with both kind bits decodes as Stream. For example, 0x0D is
  // Stream with start and end following and step left open.
  if (flags.first & kFlagStream) {
    d.kind = Kind::Stream;
  } else if (flags.first & kFlagRaptor) {
    d.kind = Kind::Raptor;
  } else {
    return ZarvyError(ZarvyErrorCode::InvalidData, "invalid flags");
  }
  if (flags.first & kFlagStart) {
    VESK_TRY(auto v, vesk_base::raw_decode<uint32_t>(rest));
    d.start = v.first;
    rest = v.second;
  }
  if (flags.first & kFlagEnd) {
    VESK_TRY(auto v, vesk_base::raw_decode<uint32_t>(rest));
    d.end = v.first;
    rest = v.second;
  }
  if (flags.first & kFlagStep) {
    VESK_TRY(auto v, vesk_base::raw_decode<int32_t>(rest));
    d.step = v.first;
    rest = v.second;
  }
  return std::pair{d, rest};
}

ZarvyResult<void> validate_stream_desc(const ChunkCodecDesc& desc, const ChunkId& chunk) {
  // Comes first because the checks below dereference all three values.
  if (!desc.is_filled_stream()) return invalid_param("codec desc is not a filled stream");
  if (abs_step(*desc.step) != kPieceSize) {
    return invalid_param(fmt::format("invalid stream step {}", *desc.step));
  }
  // An empty window passes: for a chunk of 3000 bytes, which has 3 pieces, 0..3 and 3..3 are
  // accepted and 0..4 is refused.
  if (*desc.start > *desc.end || *desc.end > piece_count(chunk.len())) {
    return invalid_param(fmt::format("invalid stream window {}..{} of {} pieces", *desc.start,
                                     *desc.end, piece_count(chunk.len())));
  }
  return {};
}

ZarvyResult<void> validate_piece(const PieceDesc& desc, size_t data_len, const ChunkId& chunk) {
  if (desc.kind != PieceDesc::Kind::Range || desc.size != kPieceSize) {
    return invalid_param(fmt::format("invalid piece desc {}", desc.to_string()));
  }
  // Must precede the length check: past the chunk piece_bytes gives length 0, which empty data
  // would match.
  if (desc.index >= piece_count(chunk.len())) {
    return invalid_param(fmt::format("piece index {} out of chunk", desc.index));
  }
  // Only the last piece may be short: in a chunk of 3000 bytes, pieces 0 and 1 need 1416 bytes and
  // piece 2 needs 168.
  if (data_len != piece_bytes(chunk.len(), desc.index, kPieceSize).len) {
    return invalid_param(fmt::format("invalid piece data len {} of {}", data_len, desc.to_string()));
  }
  return {};
}

}  // namespace vesk_wuq::ndn
