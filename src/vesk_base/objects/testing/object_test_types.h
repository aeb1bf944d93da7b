// Test content types shaped like the slot table: no content, fixed size, variable size, and one
// whose bytes depend on the encode purpose.
#pragma once

#include <cstring>
#include <vector>

#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base::testing_types {

// Empty content; owner slot only (like an org).
struct OrgContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 4; }
  // Measure, encode and decode agree on zero bytes: the encoder hands back the buffer it was given
  // and the decoder returns its input unread, so the next field starts at the same place. None of
  // the three can fail, even on an empty buffer.
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<OrgContent> raw_decode(ByteSpan buf) { return std::pair<OrgContent, ByteSpan>({}, buf); }
  friend bool operator==(const OrgContent&, const OrgContent&) = default;
};

// No slot at all (like a union account), empty content.
struct BareContent {
  using OwnerType = SubDescNone;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 6; }
  // The purpose is ignored, so this content adds nothing to a hash encoding either.
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<BareContent> raw_decode(ByteSpan buf) { return std::pair<BareContent, ByteSpan>({}, buf); }
  friend bool operator==(const BareContent&, const BareContent&) = default;
};

// Fixed 40 bytes: u64 length and a 32-byte hash (like a file); owner and author slots.
struct FileContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 8; }
  uint64_t len = 0;
  HashValue hash;
  // The 40 is 8 bytes of len plus 32 of hash and must match what raw_encode writes. It can be a
  // constant because neither field changes size with its value.
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{40}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    // len goes first and the hash into what is left of the buffer; raw_decode depends on this
    // order. VESK_TRY returns early on an error, so the hash is not written when len does not fit.
    VESK_TRY(MutByteSpan r, RawCodec<uint64_t>::raw_encode(len, buf, p));
    return hash.raw_encode(r, p);
  }
  static DecodeResult<FileContent> raw_decode(ByteSpan buf) {
    VESK_TRY(auto a, RawCodec<uint64_t>::raw_decode(buf));
    // Starts where the u64 ended; b.second is then the input after the 40 bytes, which goes back
    // to the caller unread.
    VESK_TRY(auto b, HashValue::raw_decode(a.second));
    return std::pair<FileContent, ByteSpan>(FileContent{a.first, b.first}, b.second);
  }
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// Fixed 16 bytes (a unique id); owner, area and a single key (like a device).
struct DeviceContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = PublicKey;
  static constexpr uint16_t obj_type() { return 1; }
  std::array<uint8_t, 16> unique{};
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{16}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const {
    // memcpy checks no bounds, so this test keeps the copy inside the buffer. A buffer of exactly
    // 16 passes and leaves an empty rest; one of 15 gives OutOfLimit with nothing written.
    if (buf.size() < 16) return ZarvyError(ZarvyErrorCode::OutOfLimit, "short DeviceContent");
    std::memcpy(buf.data(), unique.data(), 16);
    return buf.subspan(16);
  }
  static DecodeResult<DeviceContent> raw_decode(ByteSpan buf) {
    // Checked before the copy and before subspan(16), which is undefined on a shorter span. Bytes
    // beyond 16 are not an error: with 20 in the input, 4 are handed back.
    if (buf.size() < 16) return ZarvyError(ZarvyErrorCode::OutOfLimit, "short DeviceContent");
    DeviceContent c;
    std::memcpy(c.unique.data(), buf.data(), 16);
    return std::pair<DeviceContent, ByteSpan>(c, buf.subspan(16));
  }
  friend bool operator==(const DeviceContent&, const DeviceContent&) = default;
};

// Area and a multi key, empty content (like a simple group).
struct GroupContent {
  using OwnerType = SubDescNone;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = MNPublicKey;
  static constexpr uint16_t obj_type() { return 3; }
  // The multi key sits in the description's key slot, not here, so the content itself takes no
  // bytes.
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<GroupContent> raw_decode(ByteSpan buf) { return std::pair<GroupContent, ByteSpan>({}, buf); }
  friend bool operator==(const GroupContent&, const GroupContent&) = default;
};

// Variable size: its bytes as they are, read to the end of the window (an application type).
template <uint16_t Type = 32769, uint8_t Format = 1>
struct VarContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = PublicKey;
  // Taken from the template parameter, so one struct can stand for several object types;
  // VarContent<> gives 32769.
  static constexpr uint16_t obj_type() { return Type; }
  static constexpr uint8_t format() { return Format; }
  Bytes data;
  // No length prefix is counted or written, so the size of the data can be recovered only from the
  // window given to raw_decode.
  ZarvyResult<size_t> raw_measure(Purpose) const { return data.size(); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const {
    if (buf.size() < data.size()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "short VarContent");
    // An empty container may hand out a null data pointer, which memcpy must not receive even for
    // a length of 0.
    if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
    return buf.subspan(data.size());
  }
  // Takes the entire input and returns an empty rest, so the caller has to cut the window to the
  // content first: given 3 content bytes followed by 5 of another field, data would hold all 8. An
  // empty window simply gives empty data.
  static DecodeResult<VarContent> raw_decode(ByteSpan buf) {
    return std::pair<VarContent, ByteSpan>(VarContent{Bytes(buf.begin(), buf.end())}, buf.subspan(buf.size()));
  }
  friend bool operator==(const VarContent&, const VarContent&) = default;
};

// Writes 4 bytes normally and 36 under the purpose Hash (like a directory); reads its 4 bytes.
struct PurposeContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 9; }
  uint32_t attributes = 0;
  static bool hashing(Purpose p) { return p == EncodePurpose::Hash; }
  // 36 is the 4 attribute bytes plus 32 of filler. The size depends on the purpose, so a buffer
  // must be measured and encoded with the same one: 4 bytes measured for another purpose are too
  // short under Hash.
  ZarvyResult<size_t> raw_measure(Purpose p) const { return size_t{hashing(p) ? 36u : 4u}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    VESK_TRY(MutByteSpan r, RawCodec<uint32_t>::raw_encode(attributes, buf, p));
    if (!hashing(p)) return r;
    // r already excludes the attributes. A 20-byte buffer under Hash therefore fails here with 16
    // left, after its first 4 bytes were written.
    if (r.size() < 32) return ZarvyError(ZarvyErrorCode::OutOfLimit, "short PurposeContent");
    // A constant filler keeps the hash encoding repeatable while making it differ from the normal
    // one.
    std::memset(r.data(), 0xAB, 32);
    return r.subspan(32);
  }
  // Takes no purpose and expects the normal form; given the 36-byte form it would return the 32
  // filler bytes as the rest.
  static DecodeResult<PurposeContent> raw_decode(ByteSpan buf) {
    VESK_TRY(auto a, RawCodec<uint32_t>::raw_decode(buf));
    return std::pair<PurposeContent, ByteSpan>(PurposeContent{a.first}, a.second);
  }
  friend bool operator==(const PurposeContent&, const PurposeContent&) = default;
};

// A body content of any bytes, Protocol-Buffers-formatted.
struct BytesBody {
  static constexpr uint8_t format() { return 1; }
  Bytes data;
  ZarvyResult<size_t> raw_measure(Purpose) const { return data.size(); }
  // The size test comes before the copy, and an exact fit returns an empty rest. Nothing in the
  // output marks where the data ends.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const {
    if (buf.size() < data.size()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "short BytesBody");
    if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
    return buf.subspan(data.size());
  }
  // Copies the bytes into its own storage. As with VarContent no rest is left, so nothing may
  // follow the body inside the window passed in.
  static DecodeResult<BytesBody> raw_decode(ByteSpan buf) {
    return std::pair<BytesBody, ByteSpan>(BytesBody{Bytes(buf.begin(), buf.end())}, buf.subspan(buf.size()));
  }
  friend bool operator==(const BytesBody&, const BytesBody&) = default;
};

// An empty raw body content.
struct EmptyBody {
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  // Does not look at buf: any bytes in the window come back as the rest for the caller to judge.
  static DecodeResult<EmptyBody> raw_decode(ByteSpan buf) { return std::pair<EmptyBody, ByteSpan>({}, buf); }
  friend bool operator==(const EmptyBody&, const EmptyBody&) = default;
};

using OrgType = NamedObjType<OrgContent, EmptyBody>;
using BareType = NamedObjType<BareContent, EmptyBody>;
using FileType = NamedObjType<FileContent, BytesBody>;
using DeviceType = NamedObjType<DeviceContent, BytesBody>;
using GroupType = NamedObjType<GroupContent, EmptyBody>;
using AppType = NamedObjType<VarContent<>, BytesBody>;
using DirType = NamedObjType<PurposeContent, EmptyBody>;

}  // namespace vesk_base::testing_types
