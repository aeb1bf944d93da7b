// The one form in which the chain stores and answers objects: a tag, then a whole object of
// that kind (or the Data record). Its hash is what a create-description transaction carries,
// over the same bytes the transaction sends as its data.
//
//   SavedMetaObject s{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, device)};
//   VESK_TRY(HashValue h, s.hash());
//   VESK_TRY(Bytes data, s.to_vec());      // hash == SHA-256 of data
#pragma once

#include <cstdint>
#include <variant>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/contract.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/org.h"
#include "vesk_base/objects/people.h"
#include "vesk_base/objects/simple_group.h"
#include "vesk_base/objects/union_account.h"
#include "vesk_base_meta/internal/codec.h"
#include "vesk_base_meta/sn_service/sn_service.h"
#include "vesk_base_meta/tx/miner_group.h"

namespace vesk_base_meta {

using vesk_base::HashValue;
using vesk_base::ObjectId;

// An id and bytes; what the chain stores for objects it has no kind of its own for (app
// objects, for one: the bytes are then the object's encoding).
struct Data {
  ObjectId id;
  Bytes data;
  VESK_META_RECORD(Data, id, data)
};

struct MetaPrice {
  uint8_t coin_id = 0;
  uint32_t price = 0;
  VESK_META_RECORD(MetaPrice, coin_id, price)
};

struct SavedMetaObject {
  enum Kind : size_t { kDevice, kPeople, kUnionAccount, kSimpleGroup, kFile, kData, kOrg, kMinerGroup, kSNService, kContract };
  using Value = std::variant<vesk_base::Device, vesk_base::People, vesk_base::UnionAccount, vesk_base::SimpleGroup,
                             vesk_base::File, Data, vesk_base::Org, MinerGroup, SNService, vesk_base::Contract>;
  Value value;
  VESK_META_UNION(SavedMetaObject)

  // The encoding, measured once into a vector of exactly that size.
  ZarvyResult<Bytes> to_vec() const;
  // SHA-256 of to_vec()'s bytes.
  ZarvyResult<HashValue> hash() const;
  // The id of the held object (Data: its id).
  ZarvyResult<ObjectId> object_id() const;
};

}  // namespace vesk_base_meta
