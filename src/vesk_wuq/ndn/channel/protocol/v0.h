// The four commands of a named-data channel and their byte layouts. Interest (0x00) and
// RespInterest (0x01) are datagram payloads whose session id travels as the datagram's
// sequence, not in the payload; PieceData (0x60) and PieceControl (0x61) are raw tunnel data
// written behind the tunnel's raw-data header.
//
//   std::array<uint8_t, kCommandBufferLen> buf{};
//   std::optional<TempSeq> sequence;                        // the datagram options' sequence
//   VESK_TRY(MutByteSpan tail, interest.raw_encode_with_context(buf, sequence));
//   send(buf.data(), buf.size() - tail.size(), sequence);
//   ...
//   // the receiver reads the code byte itself and decodes what follows
//   VESK_TRY(auto got, Interest::raw_decode_with_context(payload.subspan(1), received_sequence));
//
// Commands with optional fields write a u16 flags word after the code byte; the present
// optional fields follow the mandatory ones in bit order, lowest first. Flag bits a command
// does not define are ignored on reading. Decoders never read past their input and never
// reserve memory for a count the input cannot hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/objects/named_object_id.h"
#include "vesk_wuq/ndn/types.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq::ndn {

using vesk_base::DeviceId;

// Every command is built in one buffer of one UDP payload.
inline constexpr size_t kCommandBufferLen = 1472;

enum class ChannelCmdCode : uint8_t {
  Interest = 0x00,
  RespInterest = 0x01,
  PieceData = 0x60,
  PieceControl = 0x61,
};

// The writing side of a command with optional fields: the code byte and a flags placeholder
// first, then mandatory and optional values; `finish` writes the flags word in place.
class FlagsEncodeContext {
 public:
  // Writes `code` and a zero flags word at the front of `buf`.
  static ZarvyResult<FlagsEncodeContext> begin(MutByteSpan buf, uint8_t code);

  template <class T>
  ZarvyResult<void> encode(const T& v) {
    VESK_TRY(rest_, vesk_base::raw_encode(v, rest_));
    return {};
  }
  template <class T>
  ZarvyResult<void> option_encode(const std::optional<T>& v, uint16_t bit) {
    if (!v) return {};
    flags_ |= bit;
    return encode(*v);
  }
  // Writes the flags word at offset 1; gives the rest of the buffer behind the command.
  MutByteSpan finish();
  // The command's length so far.
  size_t len() const { return whole_.size() - rest_.size(); }

 private:
  FlagsEncodeContext(MutByteSpan whole, MutByteSpan rest) : whole_(whole), rest_(rest) {}
  MutByteSpan whole_;
  MutByteSpan rest_;
  uint16_t flags_ = 0;
};

// The flags word read from a command, against which its optional fields are read.
struct FlagsDecodeContext {
  uint16_t flags = 0;

  template <class T>
  ZarvyResult<void> option_decode(ByteSpan& buf, uint16_t bit, std::optional<T>& out) const {
    if (!(flags & bit)) return {};
    VESK_TRY(auto d, vesk_base::raw_decode<T>(buf));
    out = std::move(d.first);
    buf = d.second;
    return {};
  }
};

// Downloader to uploader: the request for a chunk.
struct Interest {
  TempSeq session_id;
  ChunkId chunk;
  ChunkCodecDesc prefer_type;
  std::optional<std::string> referer;     // flag 0x01
  std::optional<DeviceId> from;           // flag 0x02
  std::optional<std::string> group_path;  // flag 0x04

  // Sets `sequence` to the session id, then writes the command.
  ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf,
                                                   std::optional<TempSeq>& sequence) const;
  // Reads what follows the code byte; the session id is `sequence`, whose absence fails
  // InvalidData "Interest package should has sequence".
  static DecodeResult<Interest> raw_decode_with_context(ByteSpan buf,
                                                        const std::optional<TempSeq>& sequence);

  friend bool operator==(const Interest&, const Interest&) = default;
  std::string to_string() const;
};

// Uploader to downloader: the answer to an Interest.
struct RespInterest {
  TempSeq session_id;
  ChunkId chunk;
  ZarvyErrorCode err;
  std::optional<DeviceId> redirect;             // flag 0x01
  std::optional<std::string> redirect_referer;  // flag 0x02
  std::optional<DeviceId> to;                   // flag 0x04

  ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf,
                                                   std::optional<TempSeq>& sequence) const;
  // Absent `sequence` fails InvalidData "RespInterest package should has sequence".
  static DecodeResult<RespInterest> raw_decode_with_context(
      ByteSpan buf, const std::optional<TempSeq>& sequence);

  friend bool operator==(const RespInterest&, const RespInterest&) = default;
  std::string to_string() const;
};

// The fields of a received piece with its data still in the receive buffer.
struct PieceDataView {
  std::optional<uint32_t> est_seq;
  TempSeq session_id;
  ChunkId chunk;
  PieceDesc desc;
  ByteSpan data;
};

// Uploader to downloader: one piece of a chunk behind a 48-byte header.
struct PieceData {
  std::optional<uint32_t> est_seq;  // written as 0 when absent
  TempSeq session_id;
  ChunkId chunk;
  PieceDesc desc;
  Bytes data;

  // The header without its code byte: 4 + 4 + 32 + 1 + 4 + 2.
  static constexpr size_t kMaxHeaderLen = 47;
  static constexpr size_t max_header_len() { return kMaxHeaderLen; }

  // Writes the 48-byte header with estimate 0 at the front of `buf`; the piece's bytes go into
  // the rest it gives.
  static ZarvyResult<MutByteSpan> encode_header(MutByteSpan buf, TempSeq session_id,
                                                const ChunkId& chunk, const PieceDesc& desc);
  // Patches bytes 1..4 of an encoded piece (which always holds a whole header).
  static void reset_estimate(MutByteSpan encoded, uint32_t est_seq);

  // Reads a piece from the bytes after the code byte; every byte behind the header is data.
  static ZarvyResult<PieceDataView> decode_view(ByteSpan buf);
  // The same into `out`, for a receiver that keeps its views in place (a failure leaves `out`
  // partly written).
  static ZarvyResult<void> decode_view_into(ByteSpan buf, PieceDataView& out);
  // The same, with the data copied.
  static ZarvyResult<PieceData> decode_from_raw_data(ByteSpan buf);
  // Header and data at the front of `buf`.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf) const;

  PieceDataView view() const { return {est_seq, session_id, chunk, desc, data}; }
  friend bool operator==(const PieceData&, const PieceData&) = default;
};

enum class PieceControlCommand : uint8_t { Continue = 0, Finish = 1, Pause = 2, Cancel = 3 };

// Downloader to uploader: progress and commands for one session.
struct PieceControl {
  TempSeq sequence;
  TempSeq session_id;
  ChunkId chunk;
  PieceControlCommand command = PieceControlCommand::Continue;
  std::optional<uint32_t> max_index;                // flag 0x01
  std::optional<std::vector<IndexRange>> lost_index;  // flag 0x02

  // The ranges of one package of `split_send`: 125 of 8 bytes keep it inside one UDP payload.
  static constexpr size_t kRangesPerPackage = 125;

  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf) const;
  // Reads what follows the code byte. A command byte above 3 fails InvalidData "invalid piece
  // control command code".
  static DecodeResult<PieceControl> raw_decode(ByteSpan buf);

  friend bool operator==(const PieceControl&, const PieceControl&) = default;
  std::string to_string() const;
};

// The raw-data side of a tunnel as the channel commands use it.
class RawDataTunnel {
 public:
  virtual ~RawDataTunnel() = default;
  // Bytes the tunnel writes at the front of every raw-data buffer (its key mix hash or its
  // record length).
  virtual size_t raw_data_header_len() const = 0;
  // Sends `data`, whose first raw_data_header_len() bytes are the tunnel's to fill.
  virtual ZarvyResult<void> send_raw_data(MutByteSpan data) = 0;
};

// Sends `cmd` over `tunnel`: whole, or for a Continue with lost ranges in packages of at most
// 125 ranges that share its sequence, flags and max_index. The first failure ends the send;
// packages already sent stay sent.
ZarvyResult<void> split_send(const PieceControl& cmd, RawDataTunnel& tunnel);

}  // namespace vesk_wuq::ndn
