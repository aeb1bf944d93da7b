// The 4-byte object header and the context that travels through one encoding or decoding of
// one named object: the measuring pass sets presence flags and caches the content sizes, the
// writing pass writes the header from the flags and reuses the cached sizes, and the decoder
// lets the flags read back decide which parts follow.
//
//   NamedObjectContext ctx(desc.obj_type, 0);     // fresh for every measuring pass
//   VESK_TRY(size_t n, obj.raw_measure_with_context(ctx, std::nullopt));
//   VESK_TRY(auto rest, ctx.raw_encode(buf, std::nullopt));  // 00 01 40 00 ...
//
// A context serves exactly one measuring pass and the writing pass after it: each cached size
// is stored once, and storing it twice or reading it unset is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/objects/object_type.h"

namespace vesk_base {

// Bits of the header's 16-bit flags word.
namespace obj_flags {
inline constexpr uint16_t kMutBody = 0x0002;
inline constexpr uint16_t kDescSigns = 0x0004;
inline constexpr uint16_t kBodySigns = 0x0008;
inline constexpr uint16_t kNonce = 0x0010;
inline constexpr uint16_t kDecId = 0x0020;
inline constexpr uint16_t kRefObjects = 0x0040;
inline constexpr uint16_t kPrev = 0x0080;
inline constexpr uint16_t kCreateTimestamp = 0x0100;
inline constexpr uint16_t kCreateTime = 0x0200;
inline constexpr uint16_t kExpiredTime = 0x0400;
inline constexpr uint16_t kOwner = 0x0800;
inline constexpr uint16_t kArea = 0x1000;
inline constexpr uint16_t kAuthor = 0x2000;
inline constexpr uint16_t kPublicKey = 0x4000;
inline constexpr uint16_t kExt = 0x8000;
}  // namespace obj_flags

// The body's part of the context: the body content size cached by the body's measuring pass.
class NamedObjectBodyContext {
 public:
  NamedObjectBodyContext() = default;

  // Stores the size; a second store stops the process (one context, one measuring pass).
  NamedObjectBodyContext& cache_body_content_size(size_t size) {
    if (has_body_size_) [[unlikely]] stored_twice();
    body_content_cached_size_ = size;
    has_body_size_ = true;
    return *this;
  }
  // The stored size; reading it before it was stored stops the process.
  size_t get_body_content_cached_size() const {
    if (!has_body_size_) [[unlikely]] read_unset();
    return body_content_cached_size_;
  }
  bool has_body_content_cached_size() const { return has_body_size_; }

 private:
  [[noreturn, gnu::cold]] static void stored_twice();
  [[noreturn, gnu::cold]] static void read_unset();

  // A value and its flag rather than an optional: g++ 12 sees an optional read after inlining
  // as possibly unset.
  size_t body_content_cached_size_ = 0;
  bool has_body_size_ = false;
};

// The object header in memory, plus the caches of one encoding. A small stack value.
class NamedObjectContext {
 public:
  static constexpr size_t kEncodedSize = 4;

  NamedObjectContext(uint16_t obj_type, uint16_t obj_flags) : obj_type_(obj_type), obj_flags_(obj_flags) {}

  uint16_t obj_type() const { return obj_type_; }
  uint16_t obj_flags() const { return obj_flags_; }
  // Derived from the type: 1 to 15 their own code, every other type Custom.
  ObjectTypeCode obj_type_code() const { return object_type_code_from_u16(obj_type_); }

  // Setters only ever add their bits; there is no way to clear one.
  NamedObjectContext& add_flags(uint16_t bits) { return set(bits); }
  NamedObjectContext& with_mut_body() { return set(obj_flags::kMutBody); }
  NamedObjectContext& with_desc_signs() { return set(obj_flags::kDescSigns); }
  NamedObjectContext& with_body_signs() { return set(obj_flags::kBodySigns); }
  NamedObjectContext& with_nonce() { return set(obj_flags::kNonce); }
  NamedObjectContext& with_dec_id() { return set(obj_flags::kDecId); }
  NamedObjectContext& with_ref_objects() { return set(obj_flags::kRefObjects); }
  NamedObjectContext& with_prev() { return set(obj_flags::kPrev); }
  NamedObjectContext& with_create_timestamp() { return set(obj_flags::kCreateTimestamp); }
  NamedObjectContext& with_create_time() { return set(obj_flags::kCreateTime); }
  NamedObjectContext& with_expired_time() { return set(obj_flags::kExpiredTime); }
  NamedObjectContext& with_owner() { return set(obj_flags::kOwner); }
  NamedObjectContext& with_area() { return set(obj_flags::kArea); }
  NamedObjectContext& with_author() { return set(obj_flags::kAuthor); }
  NamedObjectContext& with_public_key() { return set(obj_flags::kPublicKey); }

  bool has_mut_body() const { return has(obj_flags::kMutBody); }
  bool has_desc_signs() const { return has(obj_flags::kDescSigns); }
  bool has_body_signs() const { return has(obj_flags::kBodySigns); }
  bool has_nonce() const { return has(obj_flags::kNonce); }
  bool has_dec_id() const { return has(obj_flags::kDecId); }
  bool has_ref_objects() const { return has(obj_flags::kRefObjects); }
  bool has_prev() const { return has(obj_flags::kPrev); }
  bool has_create_time_stamp() const { return has(obj_flags::kCreateTimestamp); }
  bool has_create_time() const { return has(obj_flags::kCreateTime); }
  bool has_expired_time() const { return has(obj_flags::kExpiredTime); }
  bool has_owner() const { return has(obj_flags::kOwner); }
  bool has_area() const { return has(obj_flags::kArea); }
  bool has_author() const { return has(obj_flags::kAuthor); }
  bool has_public_key() const { return has(obj_flags::kPublicKey); }
  bool has_ext() const { return has(obj_flags::kExt); }

  // Stores the description content size; a second store stops the process.
  NamedObjectContext& cache_desc_content_size(uint16_t size) {
    if (has_desc_size_) [[unlikely]] stored_twice();
    desc_content_cached_size_ = size;
    has_desc_size_ = true;
    return *this;
  }
  // The stored size; reading it before it was stored stops the process.
  uint16_t get_desc_content_cached_size() const {
    if (!has_desc_size_) [[unlikely]] read_unset();
    return desc_content_cached_size_;
  }

  const NamedObjectBodyContext& body_context() const { return body_; }
  NamedObjectBodyContext& mut_body_context() { return body_; }

  // The header: object type and flags, each u16 big-endian. The purpose changes nothing.
  ZarvyResult<size_t> raw_measure(Purpose) const { return kEncodedSize; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    if (buf.size() < kEncodedSize) [[unlikely]] return raw_encode_short(buf, p);
    codec_internal::store_be<uint16_t>(buf.data(), obj_type_);
    codec_internal::store_be<uint16_t>(buf.data() + 2, obj_flags_);
    return buf.subspan(kEncodedSize);
  }
  // Every type and every flag combination is accepted; the caches start empty.
  static DecodeResult<NamedObjectContext> raw_decode(ByteSpan buf) {
    if (buf.size() < kEncodedSize) [[unlikely]] return raw_decode_short(buf);
    return std::pair<NamedObjectContext, ByteSpan>(
        NamedObjectContext(codec_internal::load_be<uint16_t>(buf.data()), codec_internal::load_be<uint16_t>(buf.data() + 2)),
        buf.subspan(kEncodedSize));
  }
  static constexpr std::optional<size_t> raw_bytes() { return kEncodedSize; }

 private:
  NamedObjectContext& set(uint16_t bit) {
    obj_flags_ |= bit;
    return *this;
  }
  bool has(uint16_t bit) const { return (obj_flags_ & bit) != 0; }
  [[noreturn, gnu::cold]] static void stored_twice();
  [[noreturn, gnu::cold]] static void read_unset();
  // A buffer too short for the header: the failing field's error, reported.
  [[gnu::cold]] ZarvyResult<MutByteSpan> raw_encode_short(MutByteSpan buf, Purpose p) const;
  // A buffer too short for the header: the failing field's error, reported.
  [[gnu::cold]] static DecodeResult<NamedObjectContext> raw_decode_short(ByteSpan buf);

  uint16_t obj_type_;
  uint16_t obj_flags_;
  uint16_t desc_content_cached_size_ = 0;
  bool has_desc_size_ = false;
  NamedObjectBodyContext body_;
};

}  // namespace vesk_base
