/*
 * Turns an Area into its text forms and into five packed bytes, and reads those bytes back. Both
 * binary directions check the length first and return OutOfLimit on a short buffer; otherwise they
 * return the span after the five bytes, so calls can be chained along one buffer.
 */
#include "vesk_base/objects/area.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {
constexpr std::string_view kTarget = "vesk_base::objects::area";
}  // namespace

std::string Area::to_string() const { return fmt::format("{}:{}:{}:{}", country, carrier, city, inner); }

std::string Area::debug_string() const {
  return fmt::format("Area {{ country: {}, carrier: {}, city: {}, inner: {} }}", country, carrier, city, inner);
}

ZarvyResult<MutByteSpan> Area::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < kLen) {
    std::string msg = fmt::format("not enough buffer for encode Area, except={}, got={}", kLen, buf.size());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  put_measured(buf.data());
  return buf.subspan(kLen);
}

DecodeResult<Area> Area::raw_decode(ByteSpan buf) {
  if (buf.size() < kLen) {
    std::string msg = fmt::format("not enough buffer for decode Area, except={}, got={}", kLen, buf.size());
    // Static so that its state carries over between calls; a plain local would start afresh with
    // every short input.
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  Area a;
  // Byte 2 is shared: its top bit is bit 8 of the country, its low seven bits are the city's high
  // part. With 2c 05 83 e8 07, 0x83 gives country 0x12c = 300 and city 0x3e8 = 1000.
  a.country = static_cast<uint16_t>(buf[0] | ((buf[2] >> 7) << 8));
  a.carrier = buf[1];
  a.city = static_cast<uint16_t>(((buf[2] & 0x7f) << 8) | buf[3]);
  a.inner = buf[4];
  return std::pair{a, buf.subspan(kLen)};
}

}  // namespace vesk_base
