// One object of any standard type (1 to 15), chosen by the header's type when decoded.
//
//   VESK_TRY(auto r, StandardObject::raw_decode(bytes));
//   if (const Device* d = r.first.as<Device>()) ...
#pragma once

#include <string>
#include <variant>

#include "vesk_base/objects/action.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/contract.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/diff.h"
#include "vesk_base/objects/dir.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/object_map.h"
#include "vesk_base/objects/org.h"
#include "vesk_base/objects/people.h"
#include "vesk_base/objects/simple_group.h"
#include "vesk_base/objects/tx.h"
#include "vesk_base/objects/union_account.h"

namespace vesk_base {

class StandardObject {
 public:
  // In type-code order; the chunk id stands in the place of code 7. The index is code - 1.
  using Value = std::variant<Device, People, SimpleGroup, Org, AppGroup, UnionAccount, ChunkId, File, Dir, Diff,
                             ProofOfService, Tx, Action, ObjectMap, Contract>;

  explicit StandardObject(Value v) : v_(std::move(v)) {}

  // One standard object from the front of `buf`; the bytes after it are the rest. A header of
  // type 7 (no object is a chunk) or of a non-standard type fails NotSupport.
  static DecodeResult<StandardObject> raw_decode(ByteSpan buf);

  const Value& value() const { return v_; }
  Value& mut_value() { return v_; }
  template <class T>
  const T* as() const { return std::get_if<T>(&v_); }

  // The case name: "Device", "People", ... "ChunkId", ... "Contract".
  std::string_view case_name() const;
  // The held object's id (a chunk id's own bytes for the ChunkId case).
  ZarvyResult<ObjectId> calculate_id() const;
  // The held object's encoding; a ChunkId case has none (NotSupport).
  ZarvyResult<Bytes> to_vec() const;

  friend bool operator==(const StandardObject&, const StandardObject&) = default;

 private:
  Value v_;
};

// A transaction caller holding a copy of the object's description: Device, People, SimpleGroup
// and UnionAccount only, else Failed "Failed".
ZarvyResult<TxCaller> tx_caller_try_from(const StandardObject& obj);

}  // namespace vesk_base
