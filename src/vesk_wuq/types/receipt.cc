/*
 * Turns service receipts, alone or followed by a signature, into bytes and back, and renders them
 * as text. Encoder and decoder walk the same fields in the same order, each step passing the rest
 * of the buffer to the next, so a change to one side needs the same change on the other. Decoding
 * checks version, grade and start time before it accepts them, since the bytes come from a remote.
 * The signed form is the receipt's bytes followed directly by the signature's, and it leans on the
 * receipt's own functions for its first part.
 */
#include "vesk_wuq/types/receipt.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {

namespace {
constexpr std::string_view kTarget = "vesk_wuq::sn::types::receipt";

// A receipt comes from a remote, as often as it likes: the line at most once a second.
[[gnu::cold]] vesk_base::ZarvyError short_enum(std::string_view what, std::string_view type) {
  // One limiter for all four callers, so encoding and decoding share the same allowance of log
  // lines. The error itself is returned each time, logged or not.
  static vesk_base::LogLimiter limiter;
  return vesk_base::limited_error(limiter, kTarget, vesk_base::ZarvyErrorCode::OutOfLimit,
                                  fmt::format("not enough buffer for {} {}, except=1, got=0", what, type));
}
}  // namespace

ZarvyResult<SnServiceReceiptVersion> sn_service_receipt_version_try_from(uint8_t b) {
  // Versions 0 and 1 pass, 2 and above are UnSupport. Checking before the cast keeps unknown
  // values out of the enum.
  if (b > 1) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::UnSupport, fmt::format("unsupport version({})", b));
  }
  return static_cast<SnServiceReceiptVersion>(b);
}

std::string_view to_string(SnServiceGrade g) {
  switch (g) {
    case SnServiceGrade::None: return "None";
    case SnServiceGrade::Discard: return "Discard";
    case SnServiceGrade::Passable: return "Passable";
    case SnServiceGrade::Normal: return "Normal";
    case SnServiceGrade::Fine: return "Fine";
    case SnServiceGrade::Wonderfull: return "Wonderfull";
  }
  // Reached just for a value outside the enumerators, which a cast can produce. With no default in
  // the switch, the compiler can warn when a new grade lacks its case.
  return "None";
}

// Returns the unwritten rest of `buf`. When the buffer runs out midway it fails with the earlier
// fields already written, so the contents are of no use after an error.
ZarvyResult<MutByteSpan> SnServiceReceipt::raw_encode(MutByteSpan buf, Purpose p) const {
  if (buf.empty()) return short_enum("encode", "SnServiceReceiptVersion");
  buf[0] = static_cast<uint8_t>(version);
  buf = buf.subspan(1);
  if (buf.empty()) return short_enum("encode", "SnServiceGrade");
  buf[0] = static_cast<uint8_t>(grade);
  buf = buf.subspan(1);
  VESK_TRY(buf, vesk_base::raw_encode(rto, buf, p));
  // Travels as 32 bits of milliseconds, room for a little under 50 days.
  VESK_TRY(buf, vesk_base::raw_encode(static_cast<uint32_t>(duration.count()), buf, p));
  VESK_TRY(buf, vesk_base::raw_encode(vesk_base::system_time_to_zarvy_time(start_time), buf, p));
  // The order of this list is part of the wire format and has to match the list of pointers in
  // `raw_decode`.
  for (uint32_t n : {ping_count, ping_resp_count, called_count, call_peer_count, connect_peer_count}) {
    VESK_TRY(buf, vesk_base::raw_encode(n, buf, p));
  }
  return vesk_base::raw_encode(call_delay, buf, p);
}

DecodeResult<SnServiceReceipt> SnServiceReceipt::raw_decode(ByteSpan buf) {
  SnServiceReceipt r;
  if (buf.empty()) return short_enum("decode", "SnServiceReceiptVersion");
  VESK_TRY(r.version, sn_service_receipt_version_try_from(buf[0]));
  buf = buf.subspan(1);
  if (buf.empty()) return short_enum("decode", "SnServiceGrade");
  // Grades 0 to 5 pass and 6 fails with InvalidParam, before the cast could store a value without
  // a name. A new grade has to raise this bound as well.
  if (buf[0] > 5) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidParam, "invalid SnServiceGrade value");
  }
  r.grade = static_cast<SnServiceGrade>(buf[0]);
  buf = buf.subspan(1);
  // A decoded pair is the value and the bytes after it; `second` feeds the next read.
  VESK_TRY(auto rto, vesk_base::raw_decode<uint16_t>(buf));
  r.rto = rto.first;
  VESK_TRY(auto dur, vesk_base::raw_decode<uint32_t>(rto.second));
  r.duration = std::chrono::milliseconds(dur.first);
  VESK_TRY(auto start, vesk_base::raw_decode<uint64_t>(dur.second));
  // A time the clock cannot hold (before 1970, or near or past its end) would be read as
  // another one: only a time that converts back to the same value is taken.
  r.start_time = vesk_base::zarvy_time_to_system_time(start.first);
  if (vesk_base::system_time_to_zarvy_time(r.start_time) != start.first) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "invalid timestamp");
  }
  buf = start.second;
  for (uint32_t* n : {&r.ping_count, &r.ping_resp_count, &r.called_count, &r.call_peer_count,
                      &r.connect_peer_count}) {
    VESK_TRY(auto v, vesk_base::raw_decode<uint32_t>(buf));
    *n = v.first;
    buf = v.second;
  }
  VESK_TRY(auto delay, vesk_base::raw_decode<uint16_t>(buf));
  r.call_delay = delay.first;
  // Trailing bytes are no error here: they go back to the caller, which is how the signature
  // behind a receipt gets read.
  return std::pair{std::move(r), delay.second};
}

std::string SnServiceReceipt::debug_string() const {
  return fmt::format(
      "SnServiceReceipt {{ version: {}, grade: {}, rto: {}, duration: {}ms, start_time: {}, ping_count: {}, "
      "ping_resp_count: {}, called_count: {}, call_peer_count: {}, connect_peer_count: {}, call_delay: {} }}",
      version == SnServiceReceiptVersion::Current ? "Current" : "Invalid", to_string(grade), rto,
      duration.count(), vesk_base::system_time_to_zarvy_time(start_time), ping_count, ping_resp_count,
      called_count, call_peer_count, connect_peer_count, call_delay);
}

// Only the signature needs measuring, as a receipt takes a constant `kLen` bytes. A field added to
// the receipt's encoding has to be counted there too.
ZarvyResult<size_t> ReceiptWithSignature::raw_measure(Purpose p) const {
  VESK_TRY(size_t n, signature.raw_measure(p));
  return SnServiceReceipt::kLen + n;
}

ZarvyResult<MutByteSpan> ReceiptWithSignature::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(buf, receipt.raw_encode(buf, p));
  return signature.raw_encode(buf, p);
}

// Parses only: whether the signature fits the receipt is not checked here, so a decoded value
// still has to be verified before anyone relies on it.
DecodeResult<ReceiptWithSignature> ReceiptWithSignature::raw_decode(ByteSpan buf) {
  VESK_TRY(auto r, SnServiceReceipt::raw_decode(buf));
  VESK_TRY(auto s, vesk_base::Signature::raw_decode(r.second));
  return std::pair{ReceiptWithSignature{std::move(r.first), std::move(s.first)}, s.second};
}

std::string ReceiptWithSignature::debug_string() const {
  return "ReceiptWithSignature(" + receipt.debug_string() + ", " + signature.debug_string() + ")";
}

}  // namespace vesk_wuq
