// Texts, byte runs, 32-byte hashes and IP addresses in the binary codec.
//
//   VESK_TRY(MutByteSpan rest, raw_encode(std::string("ab"), buf));   // 00 02 61 62
//   VESK_TRY(auto [data, tail], raw_decode<SizedOwnedData<>>(buf));   // u16 length, then bytes
//
// A text is a u16 byte length and its UTF-8 bytes (read back only if well-formed); a byte run
// either runs to the end of the input or sits behind a length; a hash is its 32 bytes as they
// are; an address is a version tag and its octets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/base/utf8.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_integers.h"

namespace vesk_base {

// ---- Text strings ---------------------------------------------------------------------------

namespace codec_internal {
// Failures of the text codec, built out of line (and logged).
[[gnu::cold]] ZarvyError string_short_buffer(size_t need, size_t have);  // logs
[[gnu::cold]] ZarvyError string_too_long(size_t len);  // logs
inline ZarvyResult<MutByteSpan> encode_text(std::string_view s, MutByteSpan buf) {
  const size_t len = s.size();
  if (buf.size() < len + 2) return string_short_buffer(len + 2, buf.size());
  if (len > 0xFFFF) return string_too_long(len);
  store_be<uint16_t>(buf.data(), static_cast<uint16_t>(len));
  if (len != 0) std::memcpy(buf.data() + 2, s.data(), len);
  return buf.subspan(len + 2);
}
}  // namespace codec_internal

// A u16 big-endian byte length, then the UTF-8 bytes. Measuring does not check the 65535 limit.
template <>
struct RawCodec<std::string> {
  static ZarvyResult<size_t> raw_measure(const std::string& s, Purpose) { return s.size() + 2; }
  static ZarvyResult<MutByteSpan> raw_encode(const std::string& s, MutByteSpan buf, Purpose) {
    return codec_internal::encode_text(s, buf);
  }
  static DecodeResult<std::string> raw_decode(ByteSpan buf);
};
// A borrowed text, written like std::string (no decoder: decode a std::string).
template <>
struct RawCodec<std::string_view> {
  static ZarvyResult<size_t> raw_measure(std::string_view s, Purpose) { return s.size() + 2; }
  static ZarvyResult<MutByteSpan> raw_encode(std::string_view s, MutByteSpan buf, Purpose) {
    return codec_internal::encode_text(s, buf);
  }
};
template <>
struct RawFixedBytes<std::string> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 2; }
};
template <>
struct RawFixedBytes<std::string_view> : RawFixedBytes<std::string> {};

// ---- Byte runs ------------------------------------------------------------------------------

// Owned bytes that run to the end of the input: written without length, read by taking every
// byte that remains. Only the last field of a record can be one.
class TailedOwnedData {
 public:
  TailedOwnedData() = default;
  explicit TailedOwnedData(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit TailedOwnedData(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  ByteSpan data() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  // "TailedOwnedData([1, 2, 3])"
  std::string debug_string() const;
  friend bool operator==(const TailedOwnedData&, const TailedOwnedData&) = default;

  ZarvyResult<size_t> raw_measure(Purpose) const { return bytes_.size(); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<TailedOwnedData> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 0; }

 private:
  Bytes bytes_;
};

// Owned bytes behind a length written as the size wrapper S (the system uses SizeU16).
template <class S = SizeU16>
class SizedOwnedData {
 public:
  SizedOwnedData() = default;
  explicit SizedOwnedData(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SizedOwnedData(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  ByteSpan data() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  friend bool operator==(const SizedOwnedData&, const SizedOwnedData&) = default;

  ZarvyResult<size_t> raw_measure(Purpose p) const {
    VESK_TRY(size_t n, S(bytes_.size()).raw_measure(p));
    return n + bytes_.size();
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    VESK_TRY(MutByteSpan rest, S(bytes_.size()).raw_encode(buf, p));
    if (rest.size() < bytes_.size()) {
      return codec_internal::out_of_limit("[raw_encode] buf not enough for SizedOwnedData");
    }
    if (!bytes_.empty()) std::memcpy(rest.data(), bytes_.data(), bytes_.size());
    return rest.subspan(bytes_.size());
  }
  static DecodeResult<SizedOwnedData> raw_decode(ByteSpan buf) {
    VESK_TRY(auto r, S::raw_decode(buf));
    const size_t len = r.first.value();
    if (r.second.size() < len) {
      return codec_internal::out_of_limit("[raw_encode] buf not enough for SizedOwnedData");
    }
    return std::pair<SizedOwnedData, ByteSpan>(SizedOwnedData(r.second.first(len)),
                                               r.second.subspan(len));
  }
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() {
    return RawFixedBytes<S>::raw_min_bytes();
  }

 private:
  Bytes bytes_;
};

// ---- IP address -----------------------------------------------------------------------------

// A tag byte (0 = version 4, 1 = version 6), then 4 or 16 octets.
template <>
struct RawCodec<IpAddr> {
  static ZarvyResult<size_t> raw_measure(const IpAddr& a, Purpose) { return a.is_v4() ? 5 : 17; }
  static ZarvyResult<MutByteSpan> raw_encode(const IpAddr& a, MutByteSpan buf, Purpose);
  static DecodeResult<IpAddr> raw_decode(ByteSpan buf);
};
template <>
struct RawFixedBytes<IpAddr> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 5; }
};

// ---- 32-byte hashes -------------------------------------------------------------------------

using Hash32Bytes = std::array<uint8_t, 32>;

// The 32 bytes as they are.
template <>
struct RawCodec<Hash32Bytes> {
  static ZarvyResult<size_t> raw_measure(const Hash32Bytes&, Purpose) { return 32; }
  static ZarvyResult<MutByteSpan> raw_encode(const Hash32Bytes& h, MutByteSpan buf, Purpose) {
    if (buf.size() < 32) return codec_internal::out_of_limit("not enough buffer for Hash32Bytes");
    std::memcpy(buf.data(), h.data(), 32);
    return buf.subspan(32);
  }
  static DecodeResult<Hash32Bytes> raw_decode(ByteSpan buf) {
    if (buf.size() < 32) return codec_internal::out_of_limit("not enough buffer for Hash32Bytes");
    std::pair<Hash32Bytes, ByteSpan> r{Hash32Bytes{}, buf.subspan(32)};
    std::memcpy(r.first.data(), buf.data(), 32);
    return r;
  }
};
template <>
struct RawFixedBytes<Hash32Bytes> {
  static constexpr std::optional<size_t> raw_bytes() { return 32; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 32; }
};

}  // namespace vesk_base
