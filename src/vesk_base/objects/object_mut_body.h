// The mutable body of a named object, generic over its content type B and its object type O,
// with its codec: measured into a body context (which caches the content size), then written
// with that context; read back with every length checked against the bytes left.
//
//   ObjectMutBody<DeviceBodyContent, DeviceType> body;   // flags 00, update_time, 00, 01, size, ...
//   NamedObjectBodyContext ctx;
//   VESK_TRY(size_t n, body.raw_measure_with_context(ctx, std::nullopt));
//   Bytes buf(n);
//   VESK_TRY(auto rest, body.raw_encode_with_context(buf, ctx, std::nullopt));
//
// A body content type provides static constexpr uint8_t format() (0 when absent), optionally
// static std::string debug_info() (default "BodyContent"), and its own codec (RawCodec<B>),
// optionally raw_decode_with_option.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/named_object_desc.h"
#include "vesk_base/objects/object_context.h"
#include "vesk_base/objects/object_report.h"

namespace vesk_base {

namespace objects_internal {

template <class B>
std::string body_debug_info() {
  if constexpr (requires { B::debug_info(); }) {
    return B::debug_info();
  } else {
    return "BodyContent";
  }
}

// Builds, logs and returns a body decoding failure: the inner error survives only as text.
[[gnu::cold]] ZarvyError body_decode_failure(ZarvyErrorCode code, std::string msg);
void body_ext_warning(size_t len, std::string_view body);
void body_content_leftover(uint16_t obj_type, size_t size, size_t left);
[[gnu::cold]] ZarvyError body_hash_leftover(uint16_t obj_type, size_t size, size_t left);
// `now` when it is not older than `cur`; else `cur` + 1, with a warning.
uint64_t next_update_time(uint64_t cur, uint64_t now);

// Body flag bits.
inline constexpr uint8_t kBodyPrevVersion = 0x01;
inline constexpr uint8_t kBodyUserData = 0x02;
inline constexpr uint8_t kBodyExt = 0x04;

}  // namespace objects_internal

template <class B, class O>
class ObjectMutBody {
 public:
  using Content = B;

  std::optional<HashValue> prev_version;
  uint64_t update_time = 0;
  B content{};
  std::optional<Bytes> user_data;

  friend bool operator==(const ObjectMutBody&, const ObjectMutBody&) = default;

  // After a change: the update time becomes `now`, or the stored time plus 1 when the clock
  // stands before it, so it never goes back.
  void increase_update_time(uint64_t now) { update_time = objects_internal::next_update_time(update_time, now); }

  // 1 + 32 with prev_version + 8 + 2 + the size's width + the content + 8 and the user data.
  // Caches the content size only when every step before succeeded.
  [[gnu::always_inline]] ZarvyResult<size_t> raw_measure_with_context(NamedObjectBodyContext& ctx, Purpose p) const {
    size_t total = 1;
    if (prev_version) total += HashValue::kLen;  // fixed, cannot fail
    total += 8 + 2;
    VESK_OBJ_TRY_PLAIN(size_t size, RawCodec<B>::raw_measure(content, p), kObjectTarget,
                       "ObjectMutBody<B, O>::raw_measure/content error:");
    size_t width = 1;  // the variable-size integer's one-byte form holds sizes below 64
    if (size >= 0x40) {
      VESK_TRY(width, VarSizeHelper::raw_measure(size, p));
    }
    ctx.cache_body_content_size(size);
    total += width + size;
    if (user_data) total += 8 + user_data->size();
    return total;
  }

  // The context a write needs without a measuring pass: the content size.
  ZarvyResult<void> prepare_context(NamedObjectBodyContext& ctx, Purpose p) const {
    VESK_OBJ_TRY_PLAIN(size_t size, RawCodec<B>::raw_measure(content, p), kObjectTarget,
                       "ObjectMutBody<B, O>::raw_measure/content error:");
    ctx.cache_body_content_size(size);
    return {};
  }

  // The body's size for a content of `content` bytes; 0 for a content too large to frame.
  size_t known_size(size_t content) const {
    if (content > VarSizeHelper::kMax) [[unlikely]] return 0;
    size_t total = 1 + 8 + 2 + VarSizeHelper::width(content) + content;
    if (prev_version) total += HashValue::kLen;
    if (user_data) total += 8 + user_data->size();
    return total;
  }

  // Writes the body into room of known_size(content_size) bytes; nullptr where the content's
  // codec failed (see objects_internal::put_content).
  [[gnu::always_inline]] uint8_t* put_measured(uint8_t* out, size_t content_size, Purpose p) const {
    uint8_t flags = 0;
    if (prev_version) flags |= objects_internal::kBodyPrevVersion;
    if (user_data) flags |= objects_internal::kBodyUserData;
    *out++ = flags;
    if (prev_version) {
      std::memcpy(out, prev_version->data(), HashValue::kLen);
      out += HashValue::kLen;
    }
    codec_internal::store_be<uint64_t>(out, update_time);
    out[8] = 0;  // version
    out[9] = objects_internal::content_format<B>();
    out += 10;
    if (content_size < 0x40) [[likely]] {
      *out++ = static_cast<uint8_t>(content_size);
    } else {
      const size_t width = VarSizeHelper::width(content_size);
      if (!VarSizeHelper::raw_encode(content_size, MutByteSpan(out, width), p)) return nullptr;
      out += width;
    }
    uint8_t* after = objects_internal::put_content(content, out, content_size, p);
    if (after == nullptr) return nullptr;
    if (static_cast<size_t>(after - out) != content_size) {
      objects_internal::content_size_mismatch("body", O::obj_type(), content_size, static_cast<size_t>(after - out));
    }
    out = after;
    if (user_data) {
      codec_internal::store_be<uint64_t>(out, uint64_t{user_data->size()});
      out += 8;
      if (!user_data->empty()) std::memcpy(out, user_data->data(), user_data->size());
      out += user_data->size();
    }
    return out;
  }

  [[gnu::always_inline]] ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, const NamedObjectBodyContext& ctx,
                                                   Purpose p) const {
    constexpr auto kT = kObjectTarget;
    uint8_t flags = 0;
    if (prev_version) flags |= objects_internal::kBodyPrevVersion;
    if (user_data) flags |= objects_internal::kBodyUserData;
    using objects_internal::put_be;
    MutByteSpan rest = buf;
    // Fixed-size fields are stored straight; one that does not fit runs its codec, which fails
    // with its own error for the report.
    if (!put_be<uint8_t>(rest, flags)) {
      VESK_OBJ_TRY_PLAIN(rest, RawCodec<uint8_t>::raw_encode(flags, rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/body_flags error:");
    }
    if (prev_version && !objects_internal::put_bytes<HashValue::kLen>(rest, prev_version->data())) {
      VESK_OBJ_TRY_PLAIN(rest, RawCodec<HashValue>::raw_encode(*prev_version, rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/prev_version error:");
    }
    if (!put_be<uint64_t>(rest, update_time)) {
      VESK_OBJ_TRY_PLAIN(rest, RawCodec<uint64_t>::raw_encode(update_time, rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/update_time error:");
    }
    if (!put_be<uint8_t>(rest, uint8_t{0})) {
      VESK_OBJ_TRY_PLAIN(rest, RawCodec<uint8_t>::raw_encode(uint8_t{0}, rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/version error:");
    }
    if (!put_be<uint8_t>(rest, objects_internal::content_format<B>())) {
      VESK_OBJ_TRY_PLAIN(rest, RawCodec<uint8_t>::raw_encode(objects_internal::content_format<B>(), rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/format error:");
    }
    const size_t size = ctx.get_body_content_cached_size();
    // Sizes below 64 take the variable-size integer's one-byte form: the byte itself.
    if (size >= 0x40 || !put_be<uint8_t>(rest, static_cast<uint8_t>(size))) {
      VESK_OBJ_TRY_PLAIN(rest, VarSizeHelper::raw_encode(size, rest, p), kT,
                         "ObjectMutBody<B, O>::raw_encode/content_usize error:");
    }
    VESK_OBJ_TRY_PLAIN(MutByteSpan after, RawCodec<B>::raw_encode(content, rest, p), kT,
                       "ObjectMutBody<B, O>::raw_encode/content error:");
    // A content that wrote another length than it measured would send stale bytes or tear the
    // layout: a broken invariant, never data.
    const size_t written = rest.size() - after.size();
    if (written != size) objects_internal::content_size_mismatch("body", O::obj_type(), size, written);
    rest = after;
    if (user_data) {
      if (!put_be<uint64_t>(rest, uint64_t{user_data->size()})) {
        VESK_OBJ_TRY_PLAIN(rest, RawCodec<uint64_t>::raw_encode(uint64_t{user_data->size()}, rest, p), kT,
                           "ObjectMutBody<B, O>::raw_encode/user_data len error:");
      }
      if (rest.size() < user_data->size()) {
        ZarvyError e(ZarvyErrorCode::OutOfLimit,
                     fmt::format("not enough buffer for user_data, except={}, got={}", user_data->size(), rest.size()));
        report_plain_failure(kT, "ObjectMutBody<B, O>::raw_encode/user_data len error:", e);
        return e;
      }
      if (!user_data->empty()) std::memcpy(rest.data(), user_data->data(), user_data->size());
      rest = rest.subspan(user_data->size());
    }
    return rest;
  }

  // The body context is not consulted. Every failure becomes a new InvalidData or OutOfLimit
  // error whose message carries the failed step's error as text.
  static DecodeResult<ObjectMutBody> raw_decode_with_context(ByteSpan buf, const NamedObjectBodyContext& ctx) {
    ObjectMutBody b;
    VESK_TRY(ByteSpan rest, raw_decode_into(buf, ctx, b));
    return std::pair<ObjectMutBody, ByteSpan>(std::move(b), rest);
  }

  // The same, read straight into `b` (a new body, as default-constructed): nothing is moved
  // afterwards. On failure `b` holds what was read so far. Returns the bytes after it.
  static ZarvyResult<ByteSpan> raw_decode_into(ByteSpan buf, const NamedObjectBodyContext&, ObjectMutBody& b) {
    using objects_internal::body_decode_failure;
    auto flags = RawCodec<uint8_t>::raw_decode(buf);
    if (!flags) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/body_flags error:{}",
                                             flags.error().to_string()));
    }
    ByteSpan rest = flags->second;
    if (flags->first & objects_internal::kBodyPrevVersion) {
      auto r = RawCodec<HashValue>::raw_decode(rest);
      if (!r) {
        return body_decode_failure(ZarvyErrorCode::InvalidData,
                                   fmt::format("ObjectMutBody<B, O>::raw_decode/prev_version error:{}",
                                               r.error().to_string()));
      }
      b.prev_version = r->first;
      rest = r->second;
    }
    auto ut = RawCodec<uint64_t>::raw_decode(rest);
    if (!ut) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/update_time error:{}, body={}",
                                             ut.error().to_string(), objects_internal::body_debug_info<B>()));
    }
    b.update_time = ut->first;
    rest = ut->second;
    if (flags->first & objects_internal::kBodyExt) {
      auto len = RawCodec<uint16_t>::raw_decode(rest);
      if (!len) {
        return body_decode_failure(ZarvyErrorCode::InvalidData,
                                   fmt::format("ObjectMutBody<B, O>::raw_decode/ext error:{}, body={}",
                                               len.error().to_string(), objects_internal::body_debug_info<B>()));
      }
      if (log::enabled(log::Level::Warn)) objects_internal::body_ext_warning(len->first, objects_internal::body_debug_info<B>());
      if (len->first > len->second.size()) {
        return body_decode_failure(
            ZarvyErrorCode::OutOfLimit,
            fmt::format("read unknown body ext content but extend buffer limit, body={}, len={}, buf={}",
                        objects_internal::body_debug_info<B>(), len->first, len->second.size()));
      }
      rest = len->second.subspan(len->first);
    }
    auto version = RawCodec<uint8_t>::raw_decode(rest);
    if (!version) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/version error:{}",
                                             version.error().to_string()));
    }
    auto format = RawCodec<uint8_t>::raw_decode(version->second);
    if (!format) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/format error:{}",
                                             format.error().to_string()));
    }
    auto size = ZarvySize::raw_decode(format->second);
    if (!size) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/content_usize error:{}, body={}",
                                             size.error().to_string(), objects_internal::body_debug_info<B>()));
    }
    const size_t content_size = size->first.value();
    rest = size->second;
    if (content_size > rest.size()) {
      return body_decode_failure(ZarvyErrorCode::OutOfLimit,
                                 fmt::format("invalid body content buffer size: expect={}, buf={}, body={}",
                                             content_size, rest.size(), objects_internal::body_debug_info<B>()));
    }
    auto content = objects_internal::decode_content<B>(rest.first(content_size),
                                                      ContentDecodeOption{version->first, format->first});
    if (!content) {
      return body_decode_failure(ZarvyErrorCode::InvalidData,
                                 fmt::format("ObjectMutBody<B, O>::raw_decode/content error:{}, body={}",
                                             content.error().to_string(), objects_internal::body_debug_info<B>()));
    }
    if (!content->second.empty() && log::enabled(log::Level::Warn)) {
      objects_internal::body_content_leftover(O::obj_type(), content_size, content->second.size());
    }
    b.content = std::move(content->first);
    rest = rest.subspan(content_size);
    if (flags->first & objects_internal::kBodyUserData) {
      auto len = RawCodec<uint64_t>::raw_decode(rest);
      if (!len) {
        return body_decode_failure(ZarvyErrorCode::InvalidData,
                                   fmt::format("ObjectMutBody<B, O>::raw_decode/user_data len error:{}, body={}",
                                               len.error().to_string(), objects_internal::body_debug_info<B>()));
      }
      // Compared before anything is allocated, so a forged length costs nothing.
      if (len->first > len->second.size()) {
        return body_decode_failure(
            ZarvyErrorCode::InvalidData,
            fmt::format("ObjectMutBody<B, O>::raw_decode/user_data len overflow: body={}, len={}, left={}",
                        objects_internal::body_debug_info<B>(), len->first, len->second.size()));
      }
      const size_t n = static_cast<size_t>(len->first);
      b.user_data = Bytes(len->second.begin(), len->second.begin() + static_cast<ptrdiff_t>(n));
      rest = len->second.subspan(n);
    }
    return rest;
  }

  // SHA-256 of the body's own encoding under the purpose Hash, without a header.
  ZarvyResult<HashValue> raw_hash_value() const {
    const Purpose p = EncodePurpose::Hash;
    NamedObjectBodyContext ctx;
    VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, p), kObjectTarget,
                 "ObjectMutBody<B, O>::rraw_measure_with_context error:", O::obj_type());
    Bytes buf(n);
    VESK_OBJ_TRY(MutByteSpan left, raw_encode_with_context(buf, ctx, p), kObjectTarget,
                 "ObjectMutBody<B, O>::raw_encode/self.raw_encode_with_context error:", O::obj_type());
    // A hash over bytes the encoder never wrote would be a wrong hash reported as success.
    if (!left.empty()) return objects_internal::body_hash_leftover(O::obj_type(), n, left.size());
    return hash_data(ByteSpan(buf));
  }

  // "ObjectMutBody:{ prev_version:None, update_time:1, version=0, format=1, content:..., user_data: ... }"
  std::string debug_string() const {
    std::string prev = prev_version ? "Some(" + prev_version->debug_string() + ")" : std::string("None");
    std::string c;
    if constexpr (requires { content.debug_string(); }) {
      c = content.debug_string();
    } else {
      c = objects_internal::body_debug_info<B>();
    }
    return fmt::format("ObjectMutBody:{{ prev_version:{}, update_time:{}, version=0, format={}, content:{}, "
                       "user_data: ... }}",
                       prev, update_time, objects_internal::content_format<B>(), c);
  }
};

}  // namespace vesk_base
