// The DecApp object (type 400): one application, named by the description's `id` text under its
// owner, with the package object of every published version, texts about the sources, tags
// naming versions and an optional icon and description in the body. Both contents are Protocol
// Buffers messages (frame of app_content.h) and declare format 1.
//
//   DecAppDescContent desc{"vesk-system-service"};      // 0A 13 "vesk-system-service"
//   DecAppContent body;
//   body.source["1.0.3"] = package_id;
//   body.tags["latest"] = "1.0.3";
//
// The maps are ordered by key, so a body always encodes to the same bytes. The operations on the
// object (create, find_version, ...) live above, in vesk_core::app::dec_app.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/sub_desc.h"

namespace vesk_base {

struct DecAppDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
  static constexpr uint16_t obj_type() { return 400; }
  static constexpr uint8_t format() { return 1; }

  std::string id;  // 1

  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  static DecodeResult<DecAppDescContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const DecAppDescContent&, const DecAppDescContent&) = default;
};

struct DecAppContent {
  std::map<std::string, ObjectId, std::less<>> source;            // 1: StringBytesMapItem, the id's 32 bytes
  std::map<std::string, std::string, std::less<>> source_desc;    // 2: StringStringMapItem
  std::optional<std::string> icon;                   // 3: presence kept
  std::optional<std::string> desc;                   // 4: presence kept
  std::map<std::string, std::string, std::less<>> tags;           // 5: StringStringMapItem

  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const;
  // A source value of other than 32 bytes fails InvalidData; a later item of a key replaces an
  // earlier one.
  static DecodeResult<DecAppContent> raw_decode(ByteSpan buf);
  std::string debug_string() const;
  friend bool operator==(const DecAppContent&, const DecAppContent&) = default;
};

using DecAppType = NamedObjType<DecAppDescContent, DecAppContent>;
using DecAppDesc = NamedObjectDesc<DecAppDescContent>;
using DecApp = NamedObjectBase<DecAppType>;

VESK_EXTERN_OBJECT_TYPE(DecAppType);

}  // namespace vesk_base
