// The AppStatus object (type 401): which version of one application a device is to have and
// whether it is to run. The description holds only the application's id, so every AppStatus of
// one owner and application has the same object id; version and status live in the body. Both
// contents are Protocol Buffers messages (frame of app_content.h) and declare format 1.
//
//   AppStatusDescContent d{app_id};                     // always 0A 20 <32 bytes>
//   AppStatusContent b{"1.0.3", 1};                     // 0A 05 "1.0.3" 10 01
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/sub_desc.h"

namespace vesk_base {

struct AppStatusDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 401; }
  static constexpr uint8_t format() { return 1; }
  static constexpr size_t kEncodedSize = 34;

  // The application (a DecApp's id); its type code is not checked when read.
  ObjectId id;  // 1

  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const { return kEncodedSize; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const {
    if (buf.size() < kEncodedSize) [[unlikely]] return encode_short(buf.size());
    put_measured(buf.data());
    return buf.subspan(kEncodedSize);
  }
  // The same bytes at `out`, which has room for them; returns the position after them.
  uint8_t* put_measured(uint8_t* out) const {
    out[0] = 0x0A;
    out[1] = 0x20;
    std::memcpy(out + 2, id.data(), ObjectId::kLen);
    return out + kEncodedSize;
  }
  // Field 1 must be exactly 32 bytes, an absent field too: else InvalidParam.
  static DecodeResult<AppStatusDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const AppStatusDescContent&, const AppStatusDescContent&) = default;

 private:
  [[gnu::cold]] static ZarvyError encode_short(size_t have);
};

struct AppStatusContent {
  std::string version;  // 1
  uint8_t status = 0;   // 2, widened to uint32; read back by its low 8 bits

  static constexpr uint8_t format() { return 1; }
  // The message's size as proto3 writes it: an empty version and a zero status are left out.
  static constexpr size_t byte_size(size_t version_len, uint64_t status) {
    return (version_len ? pb::len_field_size(1, version_len) : 0) + (status ? pb::varint_field_size(2, status) : 0);
  }
  size_t byte_size() const { return byte_size(version.size(), status); }
  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const { return byte_size(); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const {
    const size_t need = byte_size();
    if (buf.size() < need) [[unlikely]] return encode_short(buf.size(), need);
    put_measured(buf.data());
    return buf.subspan(need);
  }
  // The same bytes at `out`, which has room for byte_size() of them; returns the position after them.
  uint8_t* put_measured(uint8_t* out) const {
    if (!version.empty()) {
      *out++ = 0x0A;  // 1: version
      out = pb::put_varint(out, version.size());
      std::memcpy(out, version.data(), version.size());
      out += version.size();
    }
    if (status) {
      *out++ = 0x10;  // 2: status
      out = pb::put_varint(out, status);
    }
    return out;
  }
  static DecodeResult<AppStatusContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const AppStatusContent&, const AppStatusContent&) = default;

 private:
  [[gnu::cold]] static ZarvyError encode_short(size_t have, size_t need);
};

using AppStatusType = NamedObjType<AppStatusDescContent, AppStatusContent>;
using AppStatusDesc = NamedObjectDesc<AppStatusDescContent>;
using AppStatus = NamedObjectBase<AppStatusType>;

VESK_EXTERN_OBJECT_TYPE(AppStatusType);

}  // namespace vesk_base
