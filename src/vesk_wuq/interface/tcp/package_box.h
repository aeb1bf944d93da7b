// Boxes on a TCP connection: every frame is a 2-byte big-endian length L and L bytes. The
// connection's first box (from the connecting side) has the UDP layout; every later box, both
// ways, is only the packages encrypted under the key the first box set. A length above 0x8000
// announces raw data of (L - 0x8000) bytes, so a box is at most 0x8000 bytes.
//
//   VESK_TRY(MutByteSpan rest, encode_tcp_box(box, buf, TcpBoxEncodeContext::later()));
//   VESK_TRY(TcpFrame f, read_tcp_frame(received, receive_buffer_len));
//   if (f.kind == TcpFrame::Kind::Box) decode_tcp_later_box(f.body, ctx);
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_wuq/protocol/package_box.h"

namespace vesk_wuq::interface::tcp {

using protocol::PackageBox;
using protocol::PackageBoxEncodeContext;

inline constexpr size_t kFrameHeaderLen = 2;
inline constexpr size_t kMaxBoxLen = 0x8000;
inline constexpr size_t kMaxRawLen = 0x7FFF;

// How a box is framed: the first box of a connection with its UDP settings, or a later one.
struct TcpBoxEncodeContext {
  std::optional<PackageBoxEncodeContext> first;
  static TcpBoxEncodeContext first_box(PackageBoxEncodeContext c) { return {c}; }
  static TcpBoxEncodeContext later() { return {}; }
};

// The settings of a later box on a connection: the key its first box set.
struct OtherBoxDecodeContext {
  DeviceId remote;
  MixAesKey key;
  bool in_place = false;
  MutByteSpan work_buffer;
};

// Writes one frame; a box longer than a frame can carry fails OutOfLimit.
ZarvyResult<MutByteSpan> encode_tcp_box(const PackageBox& box, MutByteSpan buf, const TcpBoxEncodeContext& ctx);
// The packages of a later box, encrypted in place: no prefix, no mix hash.
ZarvyResult<MutByteSpan> encode_tcp_later_box(const PackageBox& box, MutByteSpan buf);
// Decodes the L bytes of a later frame; any failing package fails the box.
ZarvyResult<PackageBox> decode_tcp_later_box(ByteSpan body, const OtherBoxDecodeContext& ctx);

namespace internal {
[[gnu::cold]] ZarvyError unframeable_raw(size_t len);
}  // namespace internal

// The 2-byte header of a raw-data frame of `len` bytes: 0 and lengths above 0x7FFF cannot be
// told from a box, so they are refused. Inline: every named-data piece sent asks it twice.
inline ZarvyResult<uint16_t> raw_frame_header(size_t len) {
  if (len == 0 || len > kMaxRawLen) [[unlikely]] return internal::unframeable_raw(len);
  return static_cast<uint16_t>(kMaxBoxLen + len);
}

// One frame read from the front of `input`: a box or raw data and its body.
struct TcpFrame {
  enum class Kind : uint8_t { Box, Raw };
  Kind kind;
  ByteSpan body;
  ByteSpan rest;
};
// Fails OutOfLimit when `input` does not yet hold the whole frame, and before anything is
// taken when the frame is longer than `receive_buffer_len`.
ZarvyResult<TcpFrame> read_tcp_frame(ByteSpan input, size_t receive_buffer_len);

}  // namespace vesk_wuq::interface::tcp
