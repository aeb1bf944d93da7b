// The super-node service receipt: what a device and its super node say about the super node's
// service (a grade, counts, a start time and a duration). A wire format only: an SnPing may
// carry it with a signature, an SnPingResp bare. 38 bytes, big-endian.
//
//   SnServiceReceipt r;  r.grade = SnServiceGrade::Normal;
//   Bytes buf(SnServiceReceipt::kLen);
//   VESK_TRY(raw_encode(r, buf));
//   VESK_TRY(auto [back, rest], raw_decode<SnServiceReceipt>(buf));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/signature.h"

namespace vesk_wuq {

using vesk_base::ByteSpan;
using vesk_base::DecodeResult;
using vesk_base::MutByteSpan;
using vesk_base::Purpose;
using vesk_base::ZarvyResult;

enum class SnServiceReceiptVersion : uint8_t { Invalid = 0, Current = 1 };
enum class SnServiceGrade : uint8_t { None = 0, Discard = 1, Passable = 2, Normal = 3, Fine = 4, Wonderfull = 5 };

// UnSupport "unsupport version(n)" for bytes other than 0 and 1.
ZarvyResult<SnServiceReceiptVersion> sn_service_receipt_version_try_from(uint8_t b);
// "None" ... "Wonderfull"
std::string_view to_string(SnServiceGrade g);

struct SnServiceReceipt {
  static constexpr size_t kLen = 38;

  SnServiceReceiptVersion version = SnServiceReceiptVersion::Current;
  SnServiceGrade grade = SnServiceGrade::None;
  uint16_t rto = 0;
  std::chrono::milliseconds duration{0};  // kept to 32 bits of milliseconds on the wire
  std::chrono::system_clock::time_point start_time{};
  uint32_t ping_count = 0;
  uint32_t ping_resp_count = 0;
  uint32_t called_count = 0;
  uint32_t call_peer_count = 0;
  uint32_t connect_peer_count = 0;
  uint16_t call_delay = 0;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<SnServiceReceipt> raw_decode(ByteSpan buf);

  std::string debug_string() const;
  friend bool operator==(const SnServiceReceipt&, const SnServiceReceipt&) = default;
};

// A receipt and the signature over it, back to back.
struct ReceiptWithSignature {
  SnServiceReceipt receipt;
  vesk_base::Signature signature;

  ZarvyResult<size_t> raw_measure(Purpose p) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<ReceiptWithSignature> raw_decode(ByteSpan buf);
  // "ReceiptWithSignature(receipt, signature)"
  std::string debug_string() const;
  friend bool operator==(const ReceiptWithSignature&, const ReceiptWithSignature&) = default;
};

}  // namespace vesk_wuq
