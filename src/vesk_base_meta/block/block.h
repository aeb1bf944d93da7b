// The chain's blocks: the current block object (type 303) with versioned description and body,
// and the first format's block object (type 300), which travels inside it. Decoded from the
// chain's answers; encoded only to build test fixtures.
//
//   VESK_TRY(auto r, Block::raw_decode(bytes));
//   if (const auto* v3 = std::get_if<2>(&r.first.body->content.value)) ...
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base_meta/event/event.h"
#include "vesk_base_meta/internal/codec.h"
#include "vesk_base_meta/tx/receipt.h"
#include "vesk_base_meta/tx/tx.h"

namespace vesk_base_meta {

using vesk_base::HashValue;

struct BlockDescContentV1 {
  using OwnerType = vesk_base::SubDescNone;
  using AreaType = vesk_base::SubDescNone;
  using AuthorType = vesk_base::SubDescNone;
  using PublicKeyType = vesk_base::SubDescNone;
  static constexpr uint16_t obj_type() { return 300; }

  int64_t number = 0;
  ObjectId coinbase;
  HashValue state_hash;
  ObjectId pre_block_id;
  HashValue transactions_hash;
  HashValue receipts_hash;
  VESK_META_RECORD(BlockDescContentV1, number, coinbase, state_hash, pre_block_id, transactions_hash, receipts_hash)
};

struct BlockDescContentV2 {
  int64_t number = 0;
  ObjectId coinbase;
  HashValue state_hash;
  ObjectId pre_block_id;
  HashValue transactions_hash;
  HashValue receipts_hash;
  HashValue events_hash;
  VESK_META_RECORD(BlockDescContentV2, number, coinbase, state_hash, pre_block_id, transactions_hash, receipts_hash,
                   events_hash)
};

using BlockDescV1 = vesk_base::NamedObjectDesc<BlockDescContentV1>;

struct BlockBodyV1 {
  std::vector<MetaTx> transactions;
  std::vector<ReceiptV1> receipts;
  VESK_META_RECORD(BlockBodyV1, transactions, receipts)
};

using BlockV1Type = vesk_base::NamedObjType<BlockDescContentV1, BlockBodyV1>;
using BlockV1 = vesk_base::NamedObjectBase<BlockV1Type>;

// Tag 0: a whole version-1 description in its stand-alone form; tag 1: the version-2 record.
struct BlockDescContent {
  using OwnerType = vesk_base::SubDescNone;
  using AreaType = vesk_base::SubDescNone;
  using AuthorType = vesk_base::SubDescNone;
  using PublicKeyType = vesk_base::SubDescNone;
  static constexpr uint16_t obj_type() { return 303; }

  using Value = std::variant<BlockDescV1, BlockDescContentV2>;
  Value value;
  VESK_META_UNION(BlockDescContent)
};

struct BlockBodyV2 {
  std::vector<MetaTx> transactions;
  std::vector<ReceiptV2> receipts;
  std::vector<EventRecord> events;
  VESK_META_RECORD(BlockBodyV2, transactions, receipts, events)
};

struct BlockBodyV3 {
  std::vector<MetaTx> transactions;
  std::vector<Receipt> receipts;
  std::vector<EventRecord> events;
  VESK_META_RECORD(BlockBodyV3, transactions, receipts, events)
};

// Tag 0: a whole version-1 block object, then its receipts; tags 1 and 2: the records.
struct BlockBody {
  using Value = std::variant<std::pair<BlockV1, std::vector<Receipt>>, BlockBodyV2, BlockBodyV3>;
  Value value;
  VESK_META_UNION(BlockBody)
};

using BlockType = vesk_base::NamedObjType<BlockDescContent, BlockBody>;
using Block = vesk_base::NamedObjectBase<BlockType>;

}  // namespace vesk_base_meta

namespace vesk_base {
VESK_EXTERN_OBJECT_TYPE(vesk_base_meta::BlockV1Type);
VESK_EXTERN_OBJECT_TYPE(vesk_base_meta::BlockType);
}  // namespace vesk_base
