// The value types of named-data transfer: piece index ranges, where a piece lies in its chunk
// (PieceDesc) and how a chunk is cut into pieces (ChunkCodecDesc), with the one validator that
// every description and piece received from a remote device passes before it is used.
//
//   ChunkCodecDesc asked = ChunkCodecDesc::stream();                 // nothing chosen yet
//   VESK_TRY(ChunkCodecDesc filled, asked.fill_values(chunk));      // Stream(0, N, 1416)
//   VESK_TRY(validate_stream_desc(filled, chunk));                   // |step| 1416, end <= N
//   VESK_TRY(bool ok, source_desc.support_desc(asked));
//
// A chunk of length L is cut into N = ceil(L / 1416) pieces; piece i covers bytes
// [i * 1416, min((i + 1) * 1416, L)). Every integer here is big-endian on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_wuq::ndn {

using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base::DecodeResult;
using vesk_base::MutByteSpan;
using vesk_base::Purpose;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// The payload of one stream piece: one UDP payload of 1472 bytes less the 8-byte key mix hash,
// the command code and the 47-byte piece header.
inline constexpr uint32_t kPieceSize = 1416;

// The number of pieces of a chunk of `len` bytes.
constexpr uint32_t piece_count(uint64_t len) {
  return static_cast<uint32_t>((len + kPieceSize - 1) / kPieceSize);
}

// A half-open range [start, end) of piece indexes.
struct IndexRange {
  uint32_t start = 0;
  uint32_t end = 0;

  friend bool operator==(const IndexRange&, const IndexRange&) = default;
  std::string to_string() const;  // "3..5"
};

// Where a piece lies in its chunk: the tag byte, a u32 and a u16 (7 bytes).
struct PieceDesc {
  enum class Kind : uint8_t { Raptor = 0, Range = 1 };
  Kind kind = Kind::Range;
  uint32_t index = 0;  // Range: the piece index; Raptor: its first value
  uint16_t size = 0;   // Range: the piece size of the stream codec; Raptor: its second value

  static PieceDesc range(uint32_t index, uint16_t size) { return {Kind::Range, index, size}; }

  friend bool operator==(const PieceDesc&, const PieceDesc&) = default;
  std::string to_string() const;  // "Range(3, 1416)"

  static constexpr size_t kLen = 7;
  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  // A tag other than 0 or 1 fails InvalidData "invalid piece desc type code".
  static DecodeResult<PieceDesc> raw_decode(ByteSpan buf);
};

// How a chunk is cut into pieces. A Stream with start, end and step present is "filled".
struct ChunkCodecDesc {
  enum class Kind : uint8_t { Unknown, Stream, Raptor };
  Kind kind = Kind::Unknown;
  std::optional<uint32_t> start;  // first piece index
  std::optional<uint32_t> end;    // piece index at which the stream stops
  std::optional<int32_t> step;    // piece size; negative: sent from the end backwards

  static ChunkCodecDesc unknown() { return {}; }
  static ChunkCodecDesc stream(std::optional<uint32_t> start = std::nullopt,
                               std::optional<uint32_t> end = std::nullopt,
                               std::optional<int32_t> step = std::nullopt) {
    return {Kind::Stream, start, end, step};
  }

  bool is_filled_stream() const { return kind == Kind::Stream && start && end && step; }

  // The filled description for `chunk`: absent start 0, absent end ceil(len / |step|), absent
  // step 1416. Unknown stays Unknown. Raptor fails NotSupport; a step of 0 or INT32_MIN, which
  // has no piece size, fails InvalidParam.
  ZarvyResult<ChunkCodecDesc> fill_values(const ChunkId& chunk) const;

  // Whether a source offering this description can serve a request for `asked`. Only values
  // present on both sides are compared, so an asked Stream not yet filled is served by any
  // Stream source whose present values allow it. A Raptor source fails NotSupport.
  ZarvyResult<bool> support_desc(const ChunkCodecDesc& asked) const;

  friend bool operator==(const ChunkCodecDesc&, const ChunkCodecDesc&) = default;
  // "Unknown", or "Stream(0, 1, 1416)" with "None" for an absent value.
  std::string to_string() const;

  // A u16 flags word (0: Unknown; 0x01 Stream, 0x02 Raptor; 0x04, 0x08, 0x10: start, end and
  // step follow in that order).
  static constexpr std::optional<size_t> raw_min_bytes() { return 2; }
  ZarvyResult<size_t> raw_measure(Purpose) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  // Flags other than 0 without bit 0x01 or 0x02 fail InvalidData "invalid flags".
  static DecodeResult<ChunkCodecDesc> raw_decode(ByteSpan buf);
};

// What this side accepts of a Stream description for `chunk`, received or about to be used by
// an encoder or a decoder: filled, |step| = 1416 and start <= end <= the chunk's piece count.
// Anything else fails InvalidParam.
ZarvyResult<void> validate_stream_desc(const ChunkCodecDesc& desc, const ChunkId& chunk);

// The byte range of piece `index` of a chunk of `len` bytes with pieces of `size` bytes.
struct PieceBytes {
  uint64_t offset;
  uint64_t len;
};
constexpr PieceBytes piece_bytes(uint64_t len, uint32_t index, uint32_t size) {
  const uint64_t begin = static_cast<uint64_t>(index) * size;
  const uint64_t end = begin + size < len ? begin + size : len;
  return {begin, end > begin ? end - begin : 0};
}

// What this side accepts of a received piece of `chunk`: a Range of size 1416 whose index lies
// below the chunk's piece count and whose data is exactly the piece's length. Anything else
// fails InvalidParam, so nothing of it is stored and a short piece is never read past its end.
ZarvyResult<void> validate_piece(const PieceDesc& desc, size_t data_len, const ChunkId& chunk);

}  // namespace vesk_wuq::ndn
