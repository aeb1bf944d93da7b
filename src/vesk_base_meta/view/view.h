// Chain queries and their answers: a ViewRequest names a block (ViewBlockEnum) and what to read
// (ViewMethodEnum); the ViewResponse carries the answer under the method's tag.
//
//   ViewRequest q{ViewBlockEnum::tip(), ViewMethodEnum::desc(id)};   // 00 02 <id>: 34 bytes
//   VESK_TRY(auto r, ViewResponse::raw_decode(answer));
//   if (const auto* d = std::get_if<ViewResponse::kDesc>(&r.first.value)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/base/name.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/tx.h"
#include "vesk_base_meta/block/block.h"
#include "vesk_base_meta/internal/codec.h"
#include "vesk_base_meta/nft/nft.h"
#include "vesk_base_meta/tx/receipt.h"
#include "vesk_base_meta/tx/saved_meta_object.h"
#include "vesk_base_meta/tx/tx.h"

namespace vesk_base_meta {

using vesk_base::CoinTokenId;
using vesk_base::NameInfo;
using vesk_base::NameState;
using vesk_base::ObjectId;

// Tip (0), Number (1), Hash (2).
struct ViewBlockEnum {
  using Value = std::variant<Unit, int64_t, ObjectId>;
  // The index of the held alternative is the tag byte on the wire: a tip is the single byte 00,
  // and number 5 is 01 followed by eight big-endian bytes.
  Value value;
  VESK_META_UNION(ViewBlockEnum)
  static ViewBlockEnum tip() { return {Value(std::in_place_index<0>)}; }
};

// Fields go out in the order given to the record macro. Empty data still costs a length byte, so
// such a call is the address followed by 00.
struct ViewContract {
  ObjectId address;
  Bytes data;
  VESK_META_RECORD(ViewContract, address, data)
};

struct ViewLog {
  ObjectId address;
  // A count comes first, then each topic as a presence byte with its 32 bytes when set: {nullopt,
  // v} becomes 02 00 01 <v>.
  std::vector<std::optional<Word32>> topics;
  int64_t from = 0;
  int64_t to = 0;
  VESK_META_RECORD(ViewLog, address, topics, from, to)
};

struct ViewMethodEnum {
  // The enumerators index Value, so their order must match the alternatives below, and it fixes
  // the wire tags: kDesc is 2. Inserting one in the middle would renumber those after it.
  enum Kind : size_t {
    kBalance, kName, kDesc, kRaw, kStatus, kBlock, kTxInfo, kContractCall, kLinkedObject, kLog, kNft,
    kNftBuyItemsA, kNftBuyItemsB, kNftBuyEntry,
  };
  using Value = std::variant<std::pair<ObjectId, std::vector<CoinTokenId>>, std::string, ObjectId, ObjectId, Unit,
                             Unit, ObjectId, ViewContract, ObjectId, ViewLog, ObjectId,
                             std::tuple<ObjectId, uint32_t, uint8_t>, std::tuple<ObjectId, uint32_t, uint8_t>, ObjectId>;
  // ObjectId serves several alternatives, so a value has to be built and read by index;
  // std::get<ObjectId> would not compile.
  Value value;
  VESK_META_UNION(ViewMethodEnum)
  static ViewMethodEnum name(std::string n) { return {Value(std::in_place_index<kName>, std::move(n))}; }
  static ViewMethodEnum desc(const ObjectId& id) { return {Value(std::in_place_index<kDesc>, id)}; }
  static ViewMethodEnum raw(const ObjectId& id) { return {Value(std::in_place_index<kRaw>, id)}; }
};

struct ViewRequest {
  ViewBlockEnum block;
  ViewMethodEnum method;
  VESK_META_RECORD(ViewRequest, block, method)
};

// Four 64-bit integers with no tag or length, 32 bytes in all; an input of 31 bytes is refused
// with OutOfLimit.
struct UnionBalance {
  int64_t total = 0;
  int64_t left = 0;
  int64_t right = 0;
  int64_t deviation = 0;
  VESK_META_RECORD(UnionBalance, total, left, right, deviation)
};

// Single (0) or Union (1).
struct ViewBalanceResult {
  using Value = std::variant<std::vector<std::pair<CoinTokenId, int64_t>>,
                             std::vector<std::tuple<CoinTokenId, UnionBalance, int64_t>>>;
  // A default-made result holds the first alternative with an empty list, and so encodes as 00 00:
  // the tag, then a count of zero.
  Value value;
  VESK_META_UNION(ViewBalanceResult)
};

// Fixed width: a 4-byte version and four 8-byte integers, 36 bytes.
struct ChainStatus {
  uint32_t version = 0;
  int64_t height = 0;
  int64_t gas_price_min = 0;
  int64_t gas_price_avg = 0;
  int64_t gas_price_max = 0;
  VESK_META_RECORD(ChainStatus, version, height, gas_price_min, gas_price_avg, gas_price_max)
};

struct TxFullInfo {
  uint8_t status = 0;
  int64_t block_number = 0;
  MetaTx tx;
  std::optional<Receipt> receipt;
  VESK_META_RECORD(TxFullInfo, status, block_number, tx, receipt)
};

struct ViewContractResult {
  uint32_t result = 0;
  Bytes value;
  VESK_META_RECORD(ViewContractResult, result, value)
};

struct NFTBuyItem {
  ObjectId buyer;
  uint64_t amount = 0;
  CoinTokenId coin{uint8_t{0}};
  VESK_META_RECORD(NFTBuyItem, buyer, amount, coin)
};

struct ViewResponse {
  // Same names in the same order as ViewMethodEnum::Kind, which is what lets an answer carry the
  // tag of its method. Change both enums and both variants together.
  enum Kind : size_t {
    kBalance, kName, kDesc, kRaw, kStatus, kBlock, kTxInfo, kContractCall, kLinkedObject, kLog, kNft,
    kNftBuyItemsA, kNftBuyItemsB, kNftBuyEntry,
  };
  using NameAnswer = std::optional<std::pair<NameInfo, NameState>>;
  using Value = std::variant<ViewBalanceResult, NameAnswer, SavedMetaObject, Bytes, ChainStatus, Block, TxFullInfo,
                             ViewContractResult, ObjectId, std::vector<std::pair<std::vector<Word32>, Bytes>>,
                             std::tuple<NFTDesc, std::string, ObjectId, NFTState>,
                             std::pair<uint32_t, std::vector<NFTBuyItem>>, std::pair<uint32_t, std::vector<NFTBuyItem>>,
                             std::optional<std::tuple<ObjectId, CoinTokenId, uint64_t>>>;
  // kNftBuyItemsA and kNftBuyItemsB hold the same type, so only the index tells them apart; read
  // the value with a Kind.
  Value value;
  VESK_META_UNION(ViewResponse)
};

}  // namespace vesk_base_meta
