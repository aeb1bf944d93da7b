// The immutable description of a named object, generic over its content type T, with its
// codec: measured into a fresh header context (which sets the description's flags and caches
// the content size), then written with that context; read back after a header whose flags say
// which optional fields follow. The stand-alone form puts a header of its own in front, and the
// hash form is the stand-alone form written for hashing, from which the object id is computed.
//
//   NamedObjectDesc<FileDescContent> desc;              // obj_type from the content type
//   desc.owner = owner_id;
//   VESK_TRY(Bytes bytes, desc.to_vec());               // 00 08 08 00 <owner> 00 00 00 28 ...
//   VESK_TRY(HashValue h, desc.raw_hash_value());
//
// A content type provides: static constexpr uint16_t obj_type(); optionally static constexpr
// uint8_t format() (0 when absent); the slot types OwnerType, AreaType, AuthorType and
// PublicKeyType; and its own codec (RawCodec<T>), optionally raw_decode_with_option.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <concepts>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/object_context.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/object_link.h"
#include "vesk_base/objects/object_report.h"
#include "vesk_base/objects/sub_desc.h"

namespace vesk_base {

// The version and format bytes read in front of a content, for content decoders that take them.
struct ContentDecodeOption {
  uint8_t version = 0;
  uint8_t format = 0;
};

template <class T>
concept DescContent = requires {
  { T::obj_type() } -> std::convertible_to<uint16_t>;
  typename T::OwnerType;
  typename T::AreaType;
  typename T::AuthorType;
  typename T::PublicKeyType;
};

namespace objects_internal {

template <class T>
constexpr uint8_t content_format() {
  if constexpr (requires { T::format(); }) {
    return T::format();
  } else {
    return 0;
  }
}

// A content decoded from exactly its window, handed the version and format bytes if it wants them.
template <class T>
DecodeResult<T> decode_content(ByteSpan window, ContentDecodeOption opt) {
  if constexpr (requires { T::raw_decode_with_option(window, opt); }) {
    return T::raw_decode_with_option(window, opt);
  } else {
    return RawCodec<T>::raw_decode(window);
  }
}

[[noreturn]] void content_size_mismatch(std::string_view what, uint16_t obj_type, size_t measured,
                                        size_t written);
ZarvyError unsupported_field(std::string_view field, uint16_t header_obj_type);
ZarvyError desc_ext_overflow(uint16_t obj_type, size_t len, size_t left);
void desc_ext_warning(uint16_t obj_type, size_t len);
ZarvyError desc_content_overflow(size_t size, size_t left);
void desc_content_leftover(uint16_t obj_type, size_t size, size_t left);
ZarvyError desc_content_too_large(size_t size);
ZarvyError desc_short_buffer(uint16_t obj_type, size_t need, size_t have);

// The id of a description from the digest of its hash form: bytes 0 to 4 replaced by the
// category, the type code or the owner, key and area flags, and the area.
ObjectId object_id_from_digest(const HashValue& digest, uint16_t obj_type, const std::optional<Area>& area,
                               bool has_owner, bool has_single_key, bool has_mn_key);

// Small sizes are hashed from the stack; larger ones from one heap buffer.
inline constexpr size_t kHashStackBytes = 2048;

// The writers of fixed-size fields: each stores its bytes at the front of `rest` and moves past
// them, or answers false when they do not fit, and the caller then runs the field's own codec
// to fail with that codec's error and report. The success path so builds no result values.
template <size_t N>
inline bool put_bytes(MutByteSpan& rest, const uint8_t* src) {
  if (rest.size() < N) [[unlikely]] return false;
  std::memcpy(rest.data(), src, N);
  rest = rest.subspan(N);
  return true;
}
template <class U>
inline bool put_be(MutByteSpan& rest, U v) {
  if (rest.size() < sizeof(U)) [[unlikely]] return false;
  codec_internal::store_be<U>(rest.data(), v);
  rest = rest.subspan(sizeof(U));
  return true;
}
// The readers matching put_bytes and put_be: false when the field is cut short, and the caller
// then runs the field's codec for its error.
template <class V>
inline bool take_fixed(ByteSpan& rest, std::optional<V>& out) {
  if (rest.size() < V::kLen) [[unlikely]] return false;
  typename V::Array a;
  std::memcpy(a.data(), rest.data(), V::kLen);
  out.emplace(a);
  rest = rest.subspan(V::kLen);
  return true;
}
template <class U>
inline bool take_be(ByteSpan& rest, std::optional<U>& out) {
  if (rest.size() < sizeof(U)) [[unlikely]] return false;
  out = codec_internal::load_be<U>(rest.data());
  rest = rest.subspan(sizeof(U));
  return true;
}
// An optional id slot is read this way; other slots go through their codecs.
template <class S>
inline bool take_slot(ByteSpan& rest, S& slot) {
  if constexpr (std::is_same_v<S, std::optional<ObjectId>>) {
    return take_fixed(rest, slot);
  } else {
    (void)rest;
    (void)slot;
    return false;
  }
}
// The common fields of a description, in their one order on the wire, each present when its
// header flag is set (the extension and the content follow them).
enum class DescField : uint8_t {
  DecId, RefObjects, Prev, CreateTimestamp, CreateTime, ExpiredTime, Owner, Area, Author, PublicKey
};
template <DescField F>
using DescFieldTag = std::integral_constant<DescField, F>;

// Calls read(DescFieldTag<F>{}) for each field whose flag `ctx` sets, in the wire order; stops
// at the first failure and returns it. The typed and the typeless description read through it.
template <class Read>
[[gnu::always_inline]] inline ZarvyResult<void> read_desc_fields(const NamedObjectContext& ctx, Read&& read) {
  if (ctx.has_dec_id()) VESK_TRY(read(DescFieldTag<DescField::DecId>{}));
  if (ctx.has_ref_objects()) VESK_TRY(read(DescFieldTag<DescField::RefObjects>{}));
  if (ctx.has_prev()) VESK_TRY(read(DescFieldTag<DescField::Prev>{}));
  if (ctx.has_create_time_stamp()) VESK_TRY(read(DescFieldTag<DescField::CreateTimestamp>{}));
  if (ctx.has_create_time()) VESK_TRY(read(DescFieldTag<DescField::CreateTime>{}));
  if (ctx.has_expired_time()) VESK_TRY(read(DescFieldTag<DescField::ExpiredTime>{}));
  if (ctx.has_owner()) VESK_TRY(read(DescFieldTag<DescField::Owner>{}));
  if (ctx.has_area()) VESK_TRY(read(DescFieldTag<DescField::Area>{}));
  if (ctx.has_author()) VESK_TRY(read(DescFieldTag<DescField::Author>{}));
  if (ctx.has_public_key()) VESK_TRY(read(DescFieldTag<DescField::PublicKey>{}));
  return {};
}
// The measure of a slot whose size is known without its codec, 0 for the others: an id or an
// area slot always has its fixed size, a valid single key its slot size.
template <class S>
inline size_t known_slot_size(const S& slot) {
  if constexpr (std::is_same_v<S, std::optional<ObjectId>>) {
    return ObjectId::kLen;
  } else if constexpr (std::is_same_v<S, std::optional<Area>>) {
    return Area::kLen;
  } else if constexpr (std::is_same_v<S, PublicKey>) {
    return slot.encoded_size();
  } else {
    (void)slot;
    return 0;
  }
}
// An optional id slot and a single key are written this way; other slots go through their codecs.
template <class S>
inline bool put_slot(MutByteSpan& rest, const S& slot) {
  if constexpr (std::is_same_v<S, std::optional<ObjectId>>) {
    return put_bytes<ObjectId::kLen>(rest, slot->data());
  } else if constexpr (std::is_same_v<S, PublicKey>) {
    return slot.put(rest);
  } else {
    (void)rest;
    (void)slot;
    return false;
  }
}

// The writers of a room that a measuring pass sized, whose fixed-size fields go in without a
// bounds check or a result: each returns the position after what it wrote, or nullptr where a
// field's own codec failed (the caller then runs the checked writer, which fails with that
// codec's error and reports it). A content may offer `uint8_t* put_measured(uint8_t*) const`,
// writing exactly its measure; the others are written through their codec.
template <class C>
[[gnu::always_inline]] inline uint8_t* put_content(const C& c, uint8_t* out, size_t size, Purpose p) {
  if constexpr (requires { { c.put_measured(out) } -> std::same_as<uint8_t*>; }) {
    (void)size;
    (void)p;
    return c.put_measured(out);
  } else {
    auto r = RawCodec<C>::raw_encode(c, MutByteSpan(out, size), p);
    return r.has_value() ? r->data() : nullptr;
  }
}
template <class S>
[[gnu::always_inline]] inline uint8_t* put_known_slot(uint8_t* out, const S& slot, Purpose p) {
  if constexpr (std::is_same_v<S, std::optional<ObjectId>>) {
    (void)p;
    std::memcpy(out, slot->data(), ObjectId::kLen);
    return out + ObjectId::kLen;
  } else if constexpr (std::is_same_v<S, std::optional<Area>>) {
    (void)p;
    slot->put_measured(out);
    return out + Area::kLen;
  } else if constexpr (std::is_same_v<S, PublicKey>) {
    (void)p;
    MutByteSpan rest(out, slot.encoded_size());
    return slot.put(rest) ? rest.data() : nullptr;
  } else {
    auto r = SubDescType<S>::inner_raw_encode(slot, MutByteSpan(out, known_slot_size(slot)), p);
    return r.has_value() ? r->data() : nullptr;
  }
}

}  // namespace objects_internal

template <DescContent T>
class NamedObjectDesc {
 public:
  using Content = T;
  using OwnerType = typename T::OwnerType;
  using AreaType = typename T::AreaType;
  using AuthorType = typename T::AuthorType;
  using PublicKeyType = typename T::PublicKeyType;

  // The 16-bit object type: the content type's when built, the header's when read.
  uint16_t obj_type = T::obj_type();
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<ObjectLink>> ref_objects;
  std::optional<ObjectId> prev;
  std::optional<HashValue> create_timestamp;
  std::optional<uint64_t> create_time;
  std::optional<uint64_t> expired_time;
  OwnerType owner{};
  AreaType area{};
  AuthorType author{};
  PublicKeyType public_key{};
  T desc_content{};

  friend bool operator==(const NamedObjectDesc&, const NamedObjectDesc&) = default;

  // ---- With the object header as context ---------------------------------------------------

  // The header flags of the fields present, as the measuring pass sets them.
  uint16_t presence_flags() const {
    uint16_t f = 0;
    if (dec_id) f |= obj_flags::kDecId;
    if (ref_objects) f |= obj_flags::kRefObjects;
    if (prev) f |= obj_flags::kPrev;
    if (create_timestamp) f |= obj_flags::kCreateTimestamp;
    if (create_time) f |= obj_flags::kCreateTime;
    if (expired_time) f |= obj_flags::kExpiredTime;
    if constexpr (SubDescType<OwnerType>::is_support()) {
      if (!SubDescType<OwnerType>::is_none(owner)) f |= obj_flags::kOwner;
    }
    if constexpr (SubDescType<AreaType>::is_support()) {
      if (!SubDescType<AreaType>::is_none(area)) f |= obj_flags::kArea;
    }
    if constexpr (SubDescType<AuthorType>::is_support()) {
      if (!SubDescType<AuthorType>::is_none(author)) f |= obj_flags::kAuthor;
    }
    if constexpr (SubDescType<PublicKeyType>::is_support()) {
      if (!SubDescType<PublicKeyType>::is_none(public_key)) f |= obj_flags::kPublicKey;
    }
    return f;
  }

  // The context a write needs without a measuring pass: the flags of the fields present and the
  // content size, refused above 65535 bytes as measuring refuses it.
  ZarvyResult<void> prepare_context(NamedObjectContext& ctx, Purpose p) const {
    ctx.add_flags(presence_flags());
    VESK_OBJ_TRY(size_t content, RawCodec<T>::raw_measure(desc_content, p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_measure_with_context/desc_content error:", T::obj_type());
    if (content > 0xFFFF) return objects_internal::desc_content_too_large(content);
    ctx.cache_desc_content_size(static_cast<uint16_t>(content));
    return {};
  }

  // The description's size after the header for a content of `content` bytes, where every field
  // present has a size known without its codec; 0 where one has not (references, a multi key, an
  // invalid key), and the codecs then measure.
  [[gnu::always_inline]] size_t known_size(size_t content) const {
    if (ref_objects) return 0;
    size_t total = 4 + content;  // version, format, content size, content
    if (dec_id) total += ObjectId::kLen;
    if (prev) total += ObjectId::kLen;
    if (create_timestamp) total += HashValue::kLen;
    if (create_time) total += 8;
    if (expired_time) total += 8;
    bool known = true;
    auto slot = [&](const auto& v, size_t extra) {
      using S = std::decay_t<decltype(v)>;
      if constexpr (SubDescType<S>::is_support()) {
        if (!SubDescType<S>::is_none(v)) {
          const size_t n = objects_internal::known_slot_size(v);
          known = known && n != 0;
          total += extra + n;
        }
      }
    };
    slot(owner, 0);
    slot(area, 0);
    slot(author, 0);
    slot(public_key, 1);  // the key type byte
    return known ? total : 0;
  }

  // Writes the description after the header into room of known_size(content_size) bytes;
  // nullptr where a field's codec failed (see put_content).
  [[gnu::always_inline]] uint8_t* put_measured(uint8_t* out, uint16_t content_size, Purpose p) const {
    using objects_internal::put_known_slot;
    if (dec_id) out = put_known_slot(out, dec_id, p);
    if (prev) out = put_known_slot(out, prev, p);
    if (create_timestamp) {
      std::memcpy(out, create_timestamp->data(), HashValue::kLen);
      out += HashValue::kLen;
    }
    if (create_time) {
      codec_internal::store_be<uint64_t>(out, *create_time);
      out += 8;
    }
    if (expired_time) {
      codec_internal::store_be<uint64_t>(out, *expired_time);
      out += 8;
    }
    if constexpr (SubDescType<OwnerType>::is_support()) {
      if (!SubDescType<OwnerType>::is_none(owner) && !(out = put_known_slot(out, owner, p))) return nullptr;
    }
    if constexpr (SubDescType<AreaType>::is_support()) {
      if (!SubDescType<AreaType>::is_none(area) && !(out = put_known_slot(out, area, p))) return nullptr;
    }
    if constexpr (SubDescType<AuthorType>::is_support()) {
      if (!SubDescType<AuthorType>::is_none(author) && !(out = put_known_slot(out, author, p))) return nullptr;
    }
    if constexpr (SubDescType<PublicKeyType>::is_support()) {
      if (!SubDescType<PublicKeyType>::is_none(public_key)) {
        *out++ = SubDescType<PublicKeyType>::has_single_key() ? 1 : 2;
        if (!(out = put_known_slot(out, public_key, p))) return nullptr;
      }
    }
    out[0] = 0;  // version
    out[1] = objects_internal::content_format<T>();
    codec_internal::store_be<uint16_t>(out + 2, content_size);
    out += 4;
    uint8_t* after = objects_internal::put_content(desc_content, out, content_size, p);
    if (after == nullptr) return nullptr;
    // As in the checked writer: the size field is written, so another length is a broken invariant.
    if (static_cast<size_t>(after - out) != content_size) {
      objects_internal::content_size_mismatch("desc", T::obj_type(), content_size, static_cast<size_t>(after - out));
    }
    return after;
  }

  // The description's size after the header. Sets the flags of the present fields, then caches
  // the content size; a content above 65535 bytes is refused before anything is cached.
  [[gnu::always_inline]] ZarvyResult<size_t> raw_measure_with_context(NamedObjectContext& ctx, Purpose p) const {
    constexpr uint16_t kType = T::obj_type();
    constexpr auto kT = kObjectImplTarget;
    size_t total = 0;
    if (dec_id) {
      ctx.with_dec_id();
      total += ObjectId::kLen;  // fixed, cannot fail
    }
    if (ref_objects) {
      ctx.with_ref_objects();
      VESK_OBJ_TRY(size_t n, RawCodec<std::vector<ObjectLink>>::raw_measure(*ref_objects, p), kT,
                   "NamedObjectDesc<T>::raw_measure_with_context/ref_objects error:", kType);
      total += n;
    }
    if (prev) {
      ctx.with_prev();
      total += ObjectId::kLen;  // fixed, cannot fail
    }
    if (create_timestamp) {
      ctx.with_create_timestamp();
      total += HashValue::kLen;  // fixed, cannot fail
    }
    if (create_time) {
      ctx.with_create_time();
      total += 8;
    }
    if (expired_time) {
      ctx.with_expired_time();
      total += 8;
    }
    if constexpr (SubDescType<OwnerType>::is_support()) {
      if (!SubDescType<OwnerType>::is_none(owner)) {
        ctx.with_owner();
        size_t n = objects_internal::known_slot_size(owner);
        if (n == 0) {
          VESK_OBJ_TRY(n, SubDescType<OwnerType>::inner_raw_measure(owner, p), kT,
                       "NamedObjectDesc<T>::raw_measure_with_context/owner error:", kType);
        }
        total += n;
      }
    }
    if constexpr (SubDescType<AreaType>::is_support()) {
      if (!SubDescType<AreaType>::is_none(area)) {
        ctx.with_area();
        size_t n = objects_internal::known_slot_size(area);
        if (n == 0) {
          VESK_OBJ_TRY(n, SubDescType<AreaType>::inner_raw_measure(area, p), kT,
                       "NamedObjectDesc<T>::raw_measure_with_context/area error:", kType);
        }
        total += n;
      }
    }
    if constexpr (SubDescType<AuthorType>::is_support()) {
      if (!SubDescType<AuthorType>::is_none(author)) {
        ctx.with_author();
        size_t n = objects_internal::known_slot_size(author);
        if (n == 0) {
          VESK_OBJ_TRY(n, SubDescType<AuthorType>::inner_raw_measure(author, p), kT,
                       "NamedObjectDesc<T>::raw_measure_with_context/author error:", kType);
        }
        total += n;
      }
    }
    if constexpr (SubDescType<PublicKeyType>::is_support()) {
      if (!SubDescType<PublicKeyType>::is_none(public_key)) {
        ctx.with_public_key();
        size_t n = objects_internal::known_slot_size(public_key);
        if (n == 0) {
          VESK_OBJ_TRY(n, SubDescType<PublicKeyType>::inner_raw_measure(public_key, p), kT,
                       "NamedObjectDesc<T>::raw_measure_with_context/public_key error:", kType);
        }
        total += 1 + n;
      }
    }
    total += 2;  // version, format
    VESK_OBJ_TRY(size_t content, RawCodec<T>::raw_measure(desc_content, p), kT,
                 "NamedObjectDesc<T>::raw_measure_with_context/desc_content error:", kType);
    if (content > 0xFFFF) return objects_internal::desc_content_too_large(content);
    total += 2 + content;
    ctx.cache_desc_content_size(static_cast<uint16_t>(content));
    return total;
  }

  // Writes the description after the header, deciding presence from the values as measuring
  // did; the content size comes from the context of that measuring pass.
  [[gnu::always_inline]] ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, const NamedObjectContext& ctx,
                                                   Purpose p) const {
    constexpr uint16_t kType = T::obj_type();
    constexpr auto kT = kObjectImplTarget;
    MutByteSpan rest = buf;
    if (dec_id && !objects_internal::put_bytes<ObjectId::kLen>(rest, dec_id->data())) {
      VESK_OBJ_TRY(rest, RawCodec<ObjectId>::raw_encode(*dec_id, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/dec_id error:", kType);
    }
    if (ref_objects) {
      VESK_OBJ_TRY(rest, RawCodec<std::vector<ObjectLink>>::raw_encode(*ref_objects, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/ref_objects error:", kType);
    }
    if (prev && !objects_internal::put_bytes<ObjectId::kLen>(rest, prev->data())) {
      VESK_OBJ_TRY(rest, RawCodec<ObjectId>::raw_encode(*prev, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/prev error:", kType);
    }
    if (create_timestamp && !objects_internal::put_bytes<HashValue::kLen>(rest, create_timestamp->data())) {
      VESK_OBJ_TRY(rest, RawCodec<HashValue>::raw_encode(*create_timestamp, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/create_timestamp error:", kType);
    }
    if (create_time && !objects_internal::put_be<uint64_t>(rest, *create_time)) {
      VESK_OBJ_TRY(rest, RawCodec<uint64_t>::raw_encode(*create_time, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/create_time error:", kType);
    }
    if (expired_time && !objects_internal::put_be<uint64_t>(rest, *expired_time)) {
      VESK_OBJ_TRY(rest, RawCodec<uint64_t>::raw_encode(*expired_time, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/expired_time error:", kType);
    }
    if constexpr (SubDescType<OwnerType>::is_support()) {
      if (!SubDescType<OwnerType>::is_none(owner) && !objects_internal::put_slot(rest, owner)) {
        VESK_OBJ_TRY(rest, SubDescType<OwnerType>::inner_raw_encode(owner, rest, p), kT,
                     "NamedObjectDesc<T>::raw_encode_with_context/owner error:", kType);
      }
    }
    if constexpr (SubDescType<AreaType>::is_support()) {
      if (!SubDescType<AreaType>::is_none(area)) {
        VESK_OBJ_TRY(rest, SubDescType<AreaType>::inner_raw_encode(area, rest, p), kT,
                     "NamedObjectDesc<T>::raw_encode_with_context/area error:", kType);
      }
    }
    if constexpr (SubDescType<AuthorType>::is_support()) {
      if (!SubDescType<AuthorType>::is_none(author) && !objects_internal::put_slot(rest, author)) {
        VESK_OBJ_TRY(rest, SubDescType<AuthorType>::inner_raw_encode(author, rest, p), kT,
                     "NamedObjectDesc<T>::raw_encode_with_context/inner_raw_encode error:", kType);
      }
    }
    if constexpr (SubDescType<PublicKeyType>::is_support()) {
      if (!SubDescType<PublicKeyType>::is_none(public_key)) {
        const uint8_t key_type = SubDescType<PublicKeyType>::has_single_key() ? 1 : 2;
        if (!objects_internal::put_be<uint8_t>(rest, key_type)) {
          VESK_OBJ_TRY(rest, RawCodec<uint8_t>::raw_encode(key_type, rest, p), kT,
                       "NamedObjectDesc<T>::raw_encode_with_context/key_type error:", kType);
        }
        if (!objects_internal::put_slot(rest, public_key)) {
          VESK_OBJ_TRY(rest, SubDescType<PublicKeyType>::inner_raw_encode(public_key, rest, p), kT,
                       "NamedObjectDesc<T>::raw_encode_with_context/public_key error:", kType);
        }
      }
    }
    uint16_t size;
    if (rest.size() >= 4) [[likely]] {
      size = ctx.get_desc_content_cached_size();
      rest[0] = 0;  // version
      rest[1] = objects_internal::content_format<T>();
      codec_internal::store_be<uint16_t>(rest.data() + 2, size);
      rest = rest.subspan(4);
    } else {
      VESK_OBJ_TRY(rest, RawCodec<uint8_t>::raw_encode(uint8_t{0}, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/version error:", kType);
      VESK_OBJ_TRY(rest, RawCodec<uint8_t>::raw_encode(objects_internal::content_format<T>(), rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/format error:", kType);
      size = ctx.get_desc_content_cached_size();
      VESK_OBJ_TRY(rest, RawCodec<uint16_t>::raw_encode(size, rest, p), kT,
                   "NamedObjectDesc<T>::raw_encode_with_context/desc_content_size error:", kType);
    }
    VESK_OBJ_TRY(MutByteSpan after, RawCodec<T>::raw_encode(desc_content, rest, p), kT,
                 "NamedObjectDesc<T>::raw_encode_with_context/desc_content error:", kType);
    // The size field is already written: a content that wrote another length than it measured
    // would leave stale bytes or a torn layout behind, so it is a broken invariant.
    const size_t written = rest.size() - after.size();
    if (written != size) objects_internal::content_size_mismatch("desc", kType, size, written);
    return after;
  }

  // Reads the description after a header already read into `ctx`. The header's type becomes
  // the description's obj_type; no type check is made here.
  static DecodeResult<NamedObjectDesc> raw_decode_with_context(ByteSpan buf, const NamedObjectContext& ctx) {
    NamedObjectDesc d;
    VESK_TRY(ByteSpan rest, raw_decode_into(buf, ctx, d));
    return std::pair<NamedObjectDesc, ByteSpan>(std::move(d), rest);
  }

  // The same, read straight into `d` (a new description, as default-constructed): nothing is
  // moved afterwards. On failure `d` holds what was read so far. Returns the bytes after it.
  static ZarvyResult<ByteSpan> raw_decode_into(ByteSpan buf, const NamedObjectContext& ctx, NamedObjectDesc& d) {
    constexpr uint16_t kType = T::obj_type();
    constexpr auto kT = kObjectImplTarget;
    d.obj_type = ctx.obj_type();
    ByteSpan rest = buf;
    using objects_internal::DescField;
    VESK_TRY(objects_internal::read_desc_fields(ctx, [&](auto field) -> ZarvyResult<void> {
      constexpr DescField f = decltype(field)::value;
      if constexpr (f == DescField::DecId) {
        if (!objects_internal::take_fixed(rest, d.dec_id)) {
          VESK_OBJ_TRY(auto r, RawCodec<ObjectId>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/dec_id error:", kType);
          d.dec_id = std::move(r.first);
          rest = r.second;
        }
      } else if constexpr (f == DescField::RefObjects) {
        VESK_OBJ_TRY(auto r, RawCodec<std::vector<ObjectLink>>::raw_decode(rest), kT,
                     "NamedObjectDesc<T>::raw_decode_with_context/ref_objects error:", kType);
        d.ref_objects = std::move(r.first);
        rest = r.second;
      } else if constexpr (f == DescField::Prev) {
        if (!objects_internal::take_fixed(rest, d.prev)) {
          VESK_OBJ_TRY(auto r, RawCodec<ObjectId>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/prev error:", kType);
          d.prev = std::move(r.first);
          rest = r.second;
        }
      } else if constexpr (f == DescField::CreateTimestamp) {
        if (!objects_internal::take_fixed(rest, d.create_timestamp)) {
          VESK_OBJ_TRY(auto r, RawCodec<HashValue>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/create_timestamp error:", kType);
          d.create_timestamp = r.first;
          rest = r.second;
        }
      } else if constexpr (f == DescField::CreateTime) {
        if (!objects_internal::take_be(rest, d.create_time)) {
          VESK_OBJ_TRY(auto r, RawCodec<uint64_t>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/create_time error:", kType);
          d.create_time = r.first;
          rest = r.second;
        }
      } else if constexpr (f == DescField::ExpiredTime) {
        if (!objects_internal::take_be(rest, d.expired_time)) {
          VESK_OBJ_TRY(auto r, RawCodec<uint64_t>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/expired_time error:", kType);
          d.expired_time = r.first;
          rest = r.second;
        }
      } else if constexpr (f == DescField::Owner) {
        if constexpr (!SubDescType<OwnerType>::is_support()) {
          return objects_internal::unsupported_field("owner", ctx.obj_type());
        } else if (!objects_internal::take_slot(rest, d.owner)) {
          VESK_OBJ_TRY(auto r, SubDescType<OwnerType>::inner_raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/owner error:", kType);
          d.owner = std::move(r.first);
          rest = r.second;
        }
      } else if constexpr (f == DescField::Area) {
        if constexpr (!SubDescType<AreaType>::is_support()) {
          return objects_internal::unsupported_field("area", ctx.obj_type());
        } else {
          VESK_OBJ_TRY(auto r, SubDescType<AreaType>::inner_raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/area error:", kType);
          d.area = std::move(r.first);
          rest = r.second;
        }
      } else if constexpr (f == DescField::Author) {
        if constexpr (!SubDescType<AuthorType>::is_support()) {
          return objects_internal::unsupported_field("author", ctx.obj_type());
        } else if (!objects_internal::take_slot(rest, d.author)) {
          VESK_OBJ_TRY(auto r, SubDescType<AuthorType>::inner_raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/author error:", kType);
          d.author = std::move(r.first);
          rest = r.second;
        }
      } else {
        static_assert(f == DescField::PublicKey);
        if constexpr (!SubDescType<PublicKeyType>::is_support()) {
          return objects_internal::unsupported_field("public key", ctx.obj_type());
        } else {
          // The key type byte is read and not used: the slot type decides how the key is read.
          VESK_OBJ_TRY(auto kt, RawCodec<uint8_t>::raw_decode(rest), kT,
                       "NamedObjectDesc<T>::raw_decode/_key_type error:", kType);
          VESK_OBJ_TRY(auto r, SubDescType<PublicKeyType>::inner_raw_decode(kt.second), kT,
                       "NamedObjectDesc<T>::raw_decode_with_context/T::PublicKeyType error:", kType);
          d.public_key = std::move(r.first);
          rest = r.second;
        }
      }
      return {};
    }));
    if (ctx.has_ext()) {
      VESK_OBJ_TRY(auto r, RawCodec<uint16_t>::raw_decode(rest), kT,
                   "NamedObjectDesc<T>::raw_decode/ext error:", kType);
      objects_internal::desc_ext_warning(kType, r.first);
      if (r.second.size() < r.first) return objects_internal::desc_ext_overflow(kType, r.first, r.second.size());
      rest = r.second.subspan(r.first);
    }
    ContentDecodeOption opt;
    size_t size;
    if (rest.size() >= 4) [[likely]] {
      opt = ContentDecodeOption{rest[0], rest[1]};
      size = codec_internal::load_be<uint16_t>(rest.data() + 2);
      rest = rest.subspan(4);
    } else {
      // Fewer than four bytes: one of these reads fails and reports which.
      VESK_OBJ_TRY(auto version, RawCodec<uint8_t>::raw_decode(rest), kT,
                   "NamedObjectDesc<T>::raw_decode/version error:", kType);
      VESK_OBJ_TRY(auto format, RawCodec<uint8_t>::raw_decode(version.second), kT,
                   "NamedObjectDesc<T>::raw_decode/format error:", kType);
      VESK_OBJ_TRY(auto sz, RawCodec<uint16_t>::raw_decode(format.second), kT,
                   "NamedObjectDesc<T>::raw_decode/_desc_content_size error:", kType);
      opt = ContentDecodeOption{version.first, format.first};
      size = sz.first;
      rest = sz.second;
    }
    if (rest.size() < size) return objects_internal::desc_content_overflow(size, rest.size());
    const ByteSpan window = rest.first(size);
    VESK_OBJ_TRY(auto content, objects_internal::decode_content<T>(window, opt), kT,
                 "NamedObjectDesc<T>::raw_decode/content error:", kType);
    if (!content.second.empty()) objects_internal::desc_content_leftover(kType, size, content.second.size());
    d.desc_content = std::move(content.first);
    return rest.subspan(size);
  }

  // ---- The stand-alone form: a header of its own, then the description ---------------------

  ZarvyResult<size_t> raw_measure(Purpose p) const {
    NamedObjectContext ctx(obj_type, 0);
    VESK_OBJ_TRY(size_t header, ctx.raw_measure(p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_measure/ctx error:", T::obj_type());
    VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_measure/raw_measure_with_context error:", T::obj_type());
    return header + n;
  }

  // A buffer shorter than the whole form (its header included) is refused before anything is
  // written.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    NamedObjectContext ctx(obj_type, 0);
    VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_encode/raw_measure_with_context error:", T::obj_type());
    if (buf.size() < NamedObjectContext::kEncodedSize + n) {
      return objects_internal::desc_short_buffer(T::obj_type(), NamedObjectContext::kEncodedSize + n, buf.size());
    }
    return encode_measured(buf, ctx, p, "NamedObjectDesc<T>::raw_encode/ctx.raw_encode error:",
                           "NamedObjectDesc<T>::raw_encode/self.raw_encode_with_context error:");
  }

  // No type check: the description keeps the type its header carried.
  static DecodeResult<NamedObjectDesc> raw_decode(ByteSpan buf) {
    VESK_OBJ_TRY(auto h, NamedObjectContext::raw_decode(buf), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_decode/ctx error:", T::obj_type());
    // Returned as it stands: moving the pair out into a local and back made g++ 12 see the
    // optional members as possibly unset.
    auto d = raw_decode_with_context(h.second, h.first);
    if (!d.has_value()) {
      report_step_failure(kObjectImplTarget, "NamedObjectDesc<T>::raw_decode/self.raw_decode_with_context error:",
                          d.error(), T::obj_type());
    }
    return d;
  }
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 8; }

  // The stand-alone form in a new vector of exactly its size, measured once.
  ZarvyResult<Bytes> to_vec() const {
    NamedObjectContext ctx(obj_type, 0);
    VESK_OBJ_TRY(size_t header, ctx.raw_measure(std::nullopt), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_measure/ctx error:", T::obj_type());
    VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, std::nullopt), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_measure/raw_measure_with_context error:", T::obj_type());
    Bytes out(header + n);
    VESK_TRY(MutByteSpan left, encode_measured(out, ctx, std::nullopt,
                                               "NamedObjectDesc<T>::raw_encode/ctx.raw_encode error:",
                                               "NamedObjectDesc<T>::raw_encode/self.raw_encode_with_context error:"));
    if (!left.empty()) vesk_fatal("assertion failed: left_buf.len() == 0");
    return out;
  }

  // ---- The hash form and its digest --------------------------------------------------------

  // SHA-256 of the header (the description's type and flags only) and the description, both
  // written with the purpose Hash. Body, signatures and nonce never take part.
  ZarvyResult<HashValue> raw_hash_value() const {
    const Purpose p = EncodePurpose::Hash;
    {
      // Every byte of the form is written here (the lengths are checked), so the buffer needs
      // no clearing.
      std::array<uint8_t, objects_internal::kHashStackBytes> form;
      auto content = RawCodec<T>::raw_measure(desc_content, p);
      const size_t d = content && *content <= 0xFFFF ? known_size(*content) : 0;
      if (d != 0 && NamedObjectContext::kEncodedSize + d <= form.size()) [[likely]] {
        codec_internal::store_be<uint16_t>(form.data(), obj_type);
        codec_internal::store_be<uint16_t>(form.data() + 2, presence_flags());
        uint8_t* end = put_measured(form.data() + NamedObjectContext::kEncodedSize, static_cast<uint16_t>(*content), p);
        if (end != nullptr) [[likely]] return hash_data(ByteSpan(form.data(), static_cast<size_t>(end - form.data())));
      }
    }
    NamedObjectContext ctx(obj_type, 0);
    VESK_OBJ_TRY(size_t header, ctx.raw_measure(p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_hash_encode/ctx.raw_measure error:", T::obj_type());
    VESK_OBJ_TRY(size_t n, raw_measure_with_context(ctx, p), kObjectImplTarget,
                 "NamedObjectDesc<T>::raw_hash_encode/raw_measure_with_context error:", T::obj_type());
    const size_t total = header + n;
    std::array<uint8_t, objects_internal::kHashStackBytes> stack;
    Bytes heap;
    MutByteSpan buf;
    if (total <= stack.size()) {
      buf = MutByteSpan(stack.data(), total);
    } else {
      heap.resize(total);
      buf = heap;
    }
    std::memset(buf.data(), 0, buf.size());
    VESK_TRY(MutByteSpan left, encode_measured(buf, ctx, p, "NamedObjectDesc<T>::raw_encode/ctx.raw_encode error:",
                                               "NamedObjectDesc<T>::raw_hash_encode/raw_encode_with_context error:"));
    if (!left.empty()) vesk_fatal("assertion failed: left_buf.len() == 0");
    return hash_data(ByteSpan(buf));
  }

  // The object id: from the description alone, so body, signatures and nonce never change it.
  // A description that cannot be written in its hash form (an invalid key) gets no id.
  ZarvyResult<ObjectId> calculate_id() const {
    VESK_TRY(HashValue digest, raw_hash_value());
    bool has_owner = false;
    if constexpr (SubDescType<OwnerType>::is_support()) has_owner = !SubDescType<OwnerType>::is_none(owner);
    bool single = false;
    bool mn = false;
    if constexpr (SubDescType<PublicKeyType>::is_support()) {
      single = SubDescType<PublicKeyType>::has_single_key();
      mn = SubDescType<PublicKeyType>::has_mn_key();
    }
    return objects_internal::object_id_from_digest(digest, obj_type, area_ref(area), has_owner, single, mn);
  }

 private:
  // Header, then description, into a buffer known to hold both, with the context just measured.
  ZarvyResult<MutByteSpan> encode_measured(MutByteSpan buf, const NamedObjectContext& ctx, Purpose p,
                                           std::string_view header_step, std::string_view desc_step) const {
    VESK_OBJ_TRY(MutByteSpan rest, ctx.raw_encode(buf, p), kObjectImplTarget, header_step, T::obj_type());
    VESK_OBJ_TRY(rest, raw_encode_with_context(rest, ctx, p), kObjectImplTarget, desc_step, T::obj_type());
    return rest;
  }
};

}  // namespace vesk_base
