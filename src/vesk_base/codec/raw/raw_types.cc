// The out-of-line parts of the raw families: the cold failure builders, the text decoder and
// UTF-8 check, the tailed byte run and the IP address codec.
#include "vesk_base/codec/raw/raw_types.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {
constexpr std::string_view kTarget = "vesk_base::codec::raw::raw_types";

}  // namespace

namespace codec_internal {

ZarvyError out_of_limit(const char* msg) { return ZarvyError(ZarvyErrorCode::OutOfLimit, msg); }
ZarvyError not_support(const char* msg) { return ZarvyError(ZarvyErrorCode::NotSupport, msg); }

// The lengths here come from what a remote sent: each line at most once a second.
ZarvyError var_size_measure_too_large(uint64_t v) {
  static LogLimiter limiter;
  return limited_error(limiter, kTarget, ZarvyErrorCode::NotSupport,
                       fmt::format("not enough buffer for size larger then {}, value={}", VarSizeHelper::kMax, v));
}

ZarvyError string_short_buffer(size_t need, size_t have) {
  static LogLimiter limiter;
  return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit,
                       fmt::format("not enough buffer for String: bytes={}, buf={}", need, have));
}

ZarvyError string_too_long(size_t len) {
  return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                      fmt::format("String extend length max limit: bytes={}, limit={}", len, 65535));
}

}  // namespace codec_internal

DecodeResult<std::string> RawCodec<std::string>::raw_decode(ByteSpan buf) {
  if (buf.size() < 2) return codec_internal::string_short_buffer(2, buf.size());
  const size_t len = codec_internal::load_be<uint16_t>(buf.data());
  if (len == 0) return std::pair<std::string, ByteSpan>(std::string(), buf.subspan(2));
  if (buf.size() < len + 2) return codec_internal::string_short_buffer(len + 2, buf.size());
  ByteSpan text = buf.subspan(2, len);
  if (!is_valid_utf8(text)) return ZarvyError(ZarvyErrorCode::CryptoError, "ParseUtf8Error");
  return std::pair<std::string, ByteSpan>(
      std::string(reinterpret_cast<const char*>(text.data()), text.size()), buf.subspan(len + 2));
}

std::string TailedOwnedData::debug_string() const {
  return fmt::format("TailedOwnedData([{}])", fmt::join(bytes_, ", "));
}

ZarvyResult<MutByteSpan> TailedOwnedData::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < bytes_.size()) {
    return codec_internal::out_of_limit("not enough buffer for TailedOwnedData");
  }
  if (!bytes_.empty()) std::memcpy(buf.data(), bytes_.data(), bytes_.size());
  return buf.subspan(bytes_.size());
}

DecodeResult<TailedOwnedData> TailedOwnedData::raw_decode(ByteSpan buf) {
  return std::pair<TailedOwnedData, ByteSpan>(TailedOwnedData(buf), buf.subspan(buf.size()));
}

ZarvyResult<MutByteSpan> RawCodec<IpAddr>::raw_encode(const IpAddr& a, MutByteSpan buf, Purpose) {
  if (buf.empty()) return codec_internal::out_of_limit("not enough buffer for u8");
  buf[0] = a.is_v4() ? 0 : 1;
  ByteSpan octets = a.octets();
  if (buf.size() - 1 < octets.size()) return codec_internal::out_of_limit("not enough buffer for IpAddr");
  std::memcpy(buf.data() + 1, octets.data(), octets.size());
  return buf.subspan(1 + octets.size());
}

DecodeResult<IpAddr> RawCodec<IpAddr>::raw_decode(ByteSpan buf) {
  if (buf.empty()) return codec_internal::out_of_limit("not enough buffer for u8");
  const uint8_t tag = buf[0];
  if (tag > 1) return codec_internal::not_support("NotSupport");
  const size_t len = tag == 0 ? 4 : 16;
  if (buf.size() - 1 < len) return codec_internal::out_of_limit("not enough buffer for IpAddr");
  IpAddr a;
  if (tag == 0) {
    a = IpAddr::v4({buf[1], buf[2], buf[3], buf[4]});
  } else {
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), buf.data() + 1, 16);
    a = IpAddr::v6(o);
  }
  return std::pair<IpAddr, ByteSpan>(a, buf.subspan(1 + len));
}

}  // namespace vesk_base
