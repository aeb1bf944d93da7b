// The binary form of an error code.
//
//   VESK_TRY(MutByteSpan rest, raw_encode(ZarvyErrorCode(ZarvyErrorCode::NotFound), buf));
//   VESK_TRY(auto [code, tail], raw_decode<ZarvyErrorCode>(buf));
#pragma once

#include <cstdint>
#include <optional>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_integers.h"

namespace vesk_base {

// ---- Error codes ----------------------------------------------------------------------------

// The tag as the variable-size integer, then for MetaError and DecError the raw sub-number as
// a big-endian u16. An unknown tag fails NotSupport with the reading module's source location.
template <>
struct RawCodec<ZarvyErrorCode> {
  static ZarvyResult<size_t> raw_measure(const ZarvyErrorCode& c, Purpose) {
    return VarSizeHelper::width(static_cast<uint8_t>(c.tag())) +
           (ZarvyErrorCode::has_sub(c.tag()) ? 2u : 0u);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const ZarvyErrorCode& c, MutByteSpan buf, Purpose p);
  static DecodeResult<ZarvyErrorCode> raw_decode(ByteSpan buf);
};
template <>
struct RawFixedBytes<ZarvyErrorCode> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};

}  // namespace vesk_base
