// The four pluggable fields of a description (owner, area, author, public key): each content
// type picks one slot type per field, and the description codec reaches the slot through
// SubDescType<S>.
//
//   struct DeviceDescContent { using OwnerType = std::optional<ObjectId>;
//                              using AreaType = std::optional<Area>;
//                              using AuthorType = SubDescNone; using PublicKeyType = PublicKey; ... };
//   SubDescType<SubDescNone>::is_support();            // false: the field is never read or written
//   SubDescType<PublicKey>::is_none(key);              // false: a key slot is always present
//
// The codec measures and writes a slot only when is_none answers false, and reads it only when
// its header flag is set and is_support answers true, so the fatal operations below are never
// reached by data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/objects/area.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/object_report.h"

namespace vesk_base {

// The slot type of a field that the content type does not support: no data, always absent.
struct SubDescNone {
  std::string debug_string() const { return "SubDescNone"; }
  friend bool operator==(const SubDescNone&, const SubDescNone&) = default;
};

template <class S>
struct SubDescType;

template <>
struct SubDescType<SubDescNone> {
  static constexpr bool is_support() { return false; }
  static constexpr bool has_single_key() { return false; }
  static constexpr bool has_mn_key() { return false; }
  static bool is_none(const SubDescNone&) { return true; }
  [[noreturn]] static ZarvyResult<size_t> inner_raw_measure(const SubDescNone&, Purpose) {
    vesk_fatal("Should not call here!!!");
  }
  [[noreturn]] static ZarvyResult<MutByteSpan> inner_raw_encode(const SubDescNone&, MutByteSpan, Purpose) {
    vesk_fatal("Should not call here!!!");
  }
  static DecodeResult<SubDescNone> inner_raw_decode(ByteSpan buf) {
    return std::pair<SubDescNone, ByteSpan>(SubDescNone{}, buf);
  }
};

namespace objects_internal {
// An optional id or area slot: the value's own 32 or 5 bytes, no presence tag.
template <class V>
struct OptionalSlot {
  static constexpr bool is_support() { return true; }
  static constexpr bool has_single_key() { return false; }
  static constexpr bool has_mn_key() { return false; }
  static bool is_none(const std::optional<V>& v) { return !v.has_value(); }
  static ZarvyResult<size_t> inner_raw_measure(const std::optional<V>& v, Purpose p) {
    if (!v.has_value()) vesk_fatal("assertion failed: self.is_some()");
    return RawCodec<V>::raw_measure(*v, p);
  }
  static ZarvyResult<MutByteSpan> inner_raw_encode(const std::optional<V>& v, MutByteSpan buf, Purpose p) {
    if (!v.has_value()) vesk_fatal("assertion failed: self.is_some()");
    return RawCodec<V>::raw_encode(*v, buf, p);
  }
};
}  // namespace objects_internal

template <>
struct SubDescType<std::optional<ObjectId>> : objects_internal::OptionalSlot<ObjectId> {
  static DecodeResult<std::optional<ObjectId>> inner_raw_decode(ByteSpan buf) {
    VESK_OBJ_TRY_PLAIN(auto r, RawCodec<ObjectId>::raw_decode(buf), kObjectImplTarget,
                       "Option<ObjectId>::inner_raw_decode/id error:");
    return std::pair<std::optional<ObjectId>, ByteSpan>(std::move(r.first), r.second);
  }
};

template <>
struct SubDescType<std::optional<Area>> : objects_internal::OptionalSlot<Area> {
  static DecodeResult<std::optional<Area>> inner_raw_decode(ByteSpan buf) {
    VESK_OBJ_TRY_PLAIN(auto r, RawCodec<Area>::raw_decode(buf), kObjectImplTarget,
                       "Option<Area>::inner_raw_decode/area error:");
    return std::pair<std::optional<Area>, ByteSpan>(std::move(r.first), r.second);
  }
};

// A single key: always present; a slot read without its flag holds the invalid key.
template <>
struct SubDescType<PublicKey> {
  static constexpr bool is_support() { return true; }
  static constexpr bool has_single_key() { return true; }
  static constexpr bool has_mn_key() { return false; }
  static bool is_none(const PublicKey&) { return false; }
  static ZarvyResult<size_t> inner_raw_measure(const PublicKey& k, Purpose p) { return k.raw_measure(p); }
  static ZarvyResult<MutByteSpan> inner_raw_encode(const PublicKey& k, MutByteSpan buf, Purpose p) {
    return k.raw_encode(buf, p);
  }
  static DecodeResult<PublicKey> inner_raw_decode(ByteSpan buf) {
    VESK_OBJ_TRY_PLAIN(auto r, PublicKey::raw_decode(buf), kObjectImplTarget,
                       "PublicKey::inner_raw_decode/public_key error:");
    return r;
  }
};

// A multi-signature key: the threshold byte, then the keys as a list.
template <>
struct SubDescType<MNPublicKey> {
  static constexpr bool is_support() { return true; }
  static constexpr bool has_single_key() { return false; }
  static constexpr bool has_mn_key() { return true; }
  static bool is_none(const MNPublicKey&) { return false; }
  static ZarvyResult<size_t> inner_raw_measure(const MNPublicKey& k, Purpose p) {
    VESK_TRY(size_t n, RawCodec<std::vector<PublicKey>>::raw_measure(k.keys, p));
    return 1 + n;
  }
  static ZarvyResult<MutByteSpan> inner_raw_encode(const MNPublicKey& k, MutByteSpan buf, Purpose p) {
    VESK_TRY(MutByteSpan rest, RawCodec<uint8_t>::raw_encode(k.threshold, buf, p));
    return RawCodec<std::vector<PublicKey>>::raw_encode(k.keys, rest, p);
  }
  static DecodeResult<MNPublicKey> inner_raw_decode(ByteSpan buf) {
    VESK_OBJ_TRY_PLAIN(auto r, decode_mn(buf), kObjectImplTarget,
                       "MNPublicKey::inner_raw_decode/mn_public_key error:");
    return r;
  }

 private:
  static DecodeResult<MNPublicKey> decode_mn(ByteSpan buf) {
    VESK_TRY(auto t, RawCodec<uint8_t>::raw_decode(buf));
    VESK_TRY(auto keys, RawCodec<std::vector<PublicKey>>::raw_decode(t.second));
    return std::pair<MNPublicKey, ByteSpan>(MNPublicKey{t.first, std::move(keys.first)}, keys.second);
  }
};

template <class S>
concept SubDescSlot = requires(const S& s) {
  { SubDescType<S>::is_support() } -> std::same_as<bool>;
  { SubDescType<S>::is_none(s) } -> std::same_as<bool>;
};

// Slot access: the area of an area slot (absent for SubDescNone), the key kind of a key slot.
inline const std::optional<Area>& area_ref(const std::optional<Area>& slot) { return slot; }
inline const std::optional<Area>& area_ref(const SubDescNone&) {
  static const std::optional<Area> kNone;
  return kNone;
}
template <class S>
constexpr bool slot_has_single_key(const S&) { return SubDescType<S>::has_single_key(); }
template <class S>
constexpr bool slot_has_mn_key(const S&) { return SubDescType<S>::has_mn_key(); }

// An owner or author slot holding `id`.
inline std::optional<ObjectId> from_inner(ObjectId id) { return std::optional<ObjectId>(std::move(id)); }

}  // namespace vesk_base
