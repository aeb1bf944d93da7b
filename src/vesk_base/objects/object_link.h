// ObjectLink: a reference to another named object by its id and, where known, its owner's id.
// Descriptions list the objects they refer to as links, and a signature made by an object
// names it by one.
//
//   ObjectLink link{id, owner};                       // 65 bytes encoded; 33 without owner
//   VESK_TRY(auto [back, rest], ObjectLink::raw_decode(bytes));
#pragma once

#include <optional>
#include <string>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_base {

struct ObjectLink {
  ObjectId obj_id;
  std::optional<ObjectId> obj_owner;

  // 33, or 65 with an owner.
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  // Checks the room first: a short buffer fails before anything is written.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  // The id, then the owner tag: 1 is followed by the owner, any other byte means none.
  static DecodeResult<ObjectLink> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 33; }

  // ObjectLink { obj_id: .., obj_owner: .. }
  std::string debug_string() const;
  friend bool operator==(const ObjectLink&, const ObjectLink&) = default;
};

}  // namespace vesk_base
