// The application-data kinds: Datagram (one datagram or fragment between virtual ports) and
// SessionData (one segment of a reliable stream over a UDP tunnel, whose flag word carries the
// stream's own flags beside the presence bits). Both end with a tailed payload, so each stands
// last in its box.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_wuq/protocol/common/context.h"

namespace vesk_wuq::protocol {

struct Datagram {
  uint16_t to_vport = 0;                              // bit 0
  uint16_t from_vport = 0;                            // bit 1
  std::optional<uint32_t> dest_zone;                  // bit 2
  std::optional<uint8_t> hop_limit;                   // bit 3
  std::optional<TempSeq> sequence;                    // bit 4
  std::optional<std::pair<uint8_t, uint8_t>> piece;   // bit 5: index, count
  std::optional<uint64_t> send_time;                  // bit 6
  std::optional<uint64_t> create_time;                // bit 7
  std::optional<DeviceId> author_id;                  // bit 8
  std::optional<Device> author;                       // bit 9
  // inner_type (bit 10): always Data, the byte 1.
  Bytes data;                                         // bit 11, to the end

  // "Datagram:{sequence:Some(TempSeq(7)), create_time:None, data:N}"
  VESK_WUQ_PACKAGE_KIND(Datagram);
};

// The opening record of a stream: 10 bytes.
struct SessionSynInfo {
  TempSeq sequence;
  IncreaseId from_session_id;
  uint16_t to_vport = 0;

  static constexpr std::optional<size_t> raw_bytes() { return 10; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{10}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<SessionSynInfo> raw_decode(ByteSpan buf);
  friend bool operator==(const SessionSynInfo&, const SessionSynInfo&) = default;
};

struct StreamRange {
  uint64_t pos = 0;
  uint32_t length = 0;
  friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

// The selective acknowledgement: a one-byte count, then 12 bytes per range. The count is one
// byte, so the encoder writes at most the first 255 ranges.
struct StreamRanges {
  static constexpr size_t kMaxRanges = 255;
  std::vector<StreamRange> ranges;

  ZarvyResult<size_t> raw_measure(Purpose) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<StreamRanges> raw_decode(ByteSpan buf);
  friend bool operator==(const StreamRanges&, const StreamRanges&) = default;
};

// 12 bytes: the package id, then the total received.
struct SessionDataPackageIdPart {
  IncreaseId package_id;
  uint64_t total_recv = 0;

  static constexpr std::optional<size_t> raw_bytes() { return 12; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{12}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<SessionDataPackageIdPart> raw_decode(ByteSpan buf);
  friend bool operator==(const SessionDataPackageIdPart&, const SessionDataPackageIdPart&) = default;
};

struct SessionData {
  // The stream's own flags, sharing the flag word with the presence bits.
  static constexpr uint16_t kPackageId = 0x0001;
  static constexpr uint16_t kAckPackageId = 0x0002;
  static constexpr uint16_t kSyn = 0x0004;
  static constexpr uint16_t kAck = 0x0008;
  static constexpr uint16_t kFin = 0x0400;
  static constexpr uint16_t kFinAck = 0x0800;
  static constexpr uint16_t kReset = 0x1000;
  static constexpr uint16_t kPing = 0x2000;

  uint64_t stream_pos = 0;
  uint64_t ack_stream_pos = 0;
  std::optional<StreamRanges> sack;               // bit 4
  IncreaseId session_id;
  uint64_t send_time = 0;                         // "send_time", bit 6
  std::optional<SessionSynInfo> syn_info;         // bit 2 (= Syn)
  std::optional<IncreaseId> to_session_id;        // bit 14
  std::optional<SessionDataPackageIdPart> id_part;  // bit 0 with PackageID, else bit 1
  Bytes payload;
  // A decoded package holds the whole flag word here. The encoder writes the presence bits
  // from the fields it writes, never from here, so a copied package re-encodes correctly.
  uint16_t flags = 0;

  // Decodes into `d` (the bytes after the command byte), reusing its payload's storage, so a
  // receiver that keeps one package per slot copies each payload without an allocation.
  static ZarvyResult<ByteSpan> decode_into(ByteSpan buf, MergeDecode& ctx, SessionData& d);

  SessionData clone_without_data() const;
  SessionData clone_with_data() const { return *this; }

  // "SessionData {pos:..,ack_pos:..,sack=..,sendtime:.., session_id:..,to_session_id:..,
  //  payload:N, flags:|Syn|Ack <syn text>}"
  VESK_WUQ_PACKAGE_KIND(SessionData);
};

}  // namespace vesk_wuq::protocol
