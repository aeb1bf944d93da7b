/*
 * Turns a package box into one length-prefixed TCP frame and back. Writing leaves a gap for the
 * header, encodes the body behind it and fills in the length last, once the body's size is known.
 * Reading splits one frame off the input first; a later box's body is then decrypted and decoded
 * into packages.
 */
#include "vesk_wuq/interface/tcp/package_box.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_wuq::interface::tcp {

namespace {
constexpr std::string_view kTarget = "vesk_wuq::interface::tcp::package_box";
}  // namespace

ZarvyResult<MutByteSpan> encode_tcp_later_box(const PackageBox& box, MutByteSpan buf) {
  VESK_TRY(size_t written, protocol::protocol_internal::encode_packages(box.packages, 0, buf, nullptr, nullptr));
  // Encrypts the packages over themselves; the cipher's own length n, not `written`, decides where
  // the unused tail begins.
  VESK_TRY(size_t n, box.key.enc_key.inplace_encrypt(buf, written));
  return buf.subspan(n);
}

ZarvyResult<MutByteSpan> encode_tcp_box(const PackageBox& box, MutByteSpan buf, const TcpBoxEncodeContext& ctx) {
  if (buf.size() < kFrameHeaderLen) return ZarvyError(ZarvyErrorCode::OutOfLimit, "buffer not enough");
  VESK_LOG_INFO(kTarget, "packagebox FirstBoxEncodeContext buf_len={} box_header_len={}", buf.size(),
                kFrameHeaderLen);
  MutByteSpan body = buf.subspan(kFrameHeaderLen);
  MutByteSpan rest;
  if (ctx.first) {
    VESK_TRY(rest, protocol::encode_udp_box(box, body, *ctx.first));
  } else {
    VESK_TRY(rest, encode_tcp_later_box(box, body));
  }
  // Both encoders return the unused tail of `body`, so the difference is the box's size: 1000
  // bytes with 700 left hold a box of 300, 0x012C, sent as 0x01 then 0x2C.
  const size_t len = body.size() - rest.size();
  if (len > kMaxBoxLen) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, fmt::format("box of {} bytes is longer than a frame carries", len));
  }
  const uint16_t header = static_cast<uint16_t>(len);
  buf[0] = static_cast<uint8_t>(header >> 8);
  buf[1] = static_cast<uint8_t>(header);
  return rest;
}

ZarvyResult<PackageBox> decode_tcp_later_box(ByteSpan body, const OtherBoxDecodeContext& ctx) {
  VESK_TRY(ByteSpan plain, protocol::protocol_internal::decrypt_region(ctx.key.enc_key, body, ctx.work_buffer,
                                                                      ctx.in_place));
  VESK_TRY(auto packages, protocol::protocol_internal::decode_packages(plain, nullptr, false));
  if (packages.empty()) return ZarvyError(ZarvyErrorCode::InvalidData, "box holds no package");
  PackageBox box(ctx.remote, ctx.key);
  box.packages = std::move(packages);
  return box;
}

ZarvyError internal::unframeable_raw(size_t len) {
  return ZarvyError(ZarvyErrorCode::InvalidParam, fmt::format("raw frame of {} bytes cannot be framed", len));
}

ZarvyResult<TcpFrame> read_tcp_frame(ByteSpan input, size_t receive_buffer_len) {
  VESK_TRY(auto header, vesk_base::raw_decode<uint16_t>(input));
  // 0x8000 itself is still a box, of 32768 bytes; 0x8005 is raw data of 5 bytes.
  const bool raw = header.first > kMaxBoxLen;
  const size_t len = raw ? header.first - kMaxBoxLen : header.first;
  // Comes before the check for missing bytes, so a frame that can never fit fails from its header
  // alone. Both failures carry OutOfLimit: the error code does not tell them apart.
  if (len > receive_buffer_len) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("frame of {} bytes is longer than the receive buffer of {}", len, receive_buffer_len));
  }
  if (header.second.size() < len) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough bytes for the frame");
  return TcpFrame{raw ? TcpFrame::Kind::Raw : TcpFrame::Kind::Box, header.second.first(len), header.second.subspan(len)};
}

}  // namespace vesk_wuq::interface::tcp
