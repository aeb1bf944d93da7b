// The chain's transaction bodies (MetaTxBody: 43 kinds, each a payload record) and the chain
// form of the transaction object, whose description carries a list of bodies behind its byte
// size. Kinds that share a layout keep their own tags: a body is re-encoded with the tag it was
// decoded with.
//
//   MetaTxBody b{MetaTxBody::Value(std::in_place_index<MetaTxBody::kCreateDesc>, CreateDescTx{...})};
//   MetaTx tx = MetaTxTrait::create(nonce + 1, caller, 0, 10, 10, std::move(b), data).build();
//   VESK_TRY(Bytes bytes, tx.to_vec());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/base/name.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/objects/tx.h"
#include "vesk_base/objects/union_account.h"
#include "vesk_base_meta/internal/codec.h"
#include "vesk_base_meta/nft/nft.h"
#include "vesk_base_meta/spv/spv.h"
#include "vesk_base_meta/tx/miner_group.h"
#include "vesk_base_meta/tx/receipt.h"
#include "vesk_base_meta/tx/saved_meta_object.h"

namespace vesk_base_meta {

using vesk_base::CoinTokenId;
using vesk_base::HashValue;
using vesk_base::Signature;

struct TransBalanceTx {
  CoinTokenId coin{uint8_t{0}};
  std::vector<std::pair<ObjectId, int64_t>> to;
  VESK_META_RECORD(TransBalanceTx, coin, to)
};

template <class T>
struct SignedTx {
  T body;
  std::vector<Signature> signs;
  VESK_META_RECORD(SignedTx, body, signs)
};

struct CreateUnionBody {
  vesk_base::UnionAccount account;
  CoinTokenId coin{uint8_t{0}};
  int64_t left_balance = 0;
  int64_t right_balance = 0;
  VESK_META_RECORD(CreateUnionBody, account, coin, left_balance, right_balance)
};

struct DeviateUnionBody {
  CoinTokenId coin{uint8_t{0}};
  int64_t seq = 0;
  int64_t deviation = 0;
  ObjectId union_id;
  VESK_META_RECORD(DeviateUnionBody, coin, seq, deviation, union_id)
};

// WithdrawFromUnionTx (tag 3) and WithdrawToOwner (tag 16).
struct WithdrawFromUnionTx {
  CoinTokenId coin{uint8_t{0}};
  ObjectId from;
  int64_t value = 0;
  VESK_META_RECORD(WithdrawFromUnionTx, coin, from, value)
};
using WithdrawToOwner = WithdrawFromUnionTx;

struct CreateDescTx {
  uint8_t coin_id = 0;
  std::optional<ObjectId> from;
  int64_t value = 0;
  HashValue desc_hash;
  uint32_t price = 0;
  VESK_META_RECORD(CreateDescTx, coin_id, from, value, desc_hash, price)
};

struct UpdateDescTx {
  uint8_t write_flag = 0;
  std::optional<MetaPrice> price;
  HashValue desc_hash;
  VESK_META_RECORD(UpdateDescTx, write_flag, price, desc_hash)
};

struct RemoveDescTx {
  ObjectId id;
  VESK_META_RECORD(RemoveDescTx, id)
};

struct BidNameTx {
  std::string name;
  std::optional<ObjectId> owner;
  uint64_t name_price = 0;
  uint32_t price = 0;
  VESK_META_RECORD(BidNameTx, name, owner, name_price, price)
};

struct UpdateNameTx {
  std::string name;
  vesk_base::NameInfo info;
  uint8_t write_flag = 0;
  VESK_META_RECORD(UpdateNameTx, name, info, write_flag)
};

struct TransNameTx {
  std::optional<std::string> sub_name;
  ObjectId new_owner;
  VESK_META_RECORD(TransNameTx, sub_name, new_owner)
};

struct ContractTx {
  ObjectId contract;
  std::string method;
  Bytes data;
  VESK_META_RECORD(ContractTx, contract, method, data)
};

struct SetConfigTx {
  std::string key;
  std::string value;
  VESK_META_RECORD(SetConfigTx, key, value)
};

struct AuctionNameTx {
  std::string name;
  uint64_t price = 0;
  VESK_META_RECORD(AuctionNameTx, name, price)
};

// CancelAuctionNameTx (tag 13) and BuyBackNameTx (tag 14).
struct CancelAuctionNameTx {
  std::string name;
  VESK_META_RECORD(CancelAuctionNameTx, name)
};
using BuyBackNameTx = CancelAuctionNameTx;

struct BTCCoinageRecordTx {
  uint64_t height = 0;
  std::vector<BTCTxRecord> list;
  VESK_META_RECORD(BTCCoinageRecordTx, height, list)
};

struct SubChainWithdrawTx {
  ObjectId subchain_id;
  Bytes withdraw_tx;
  VESK_META_RECORD(SubChainWithdrawTx, subchain_id, withdraw_tx)
};

struct WithdrawFromSubChainTx {
  CoinTokenId coin{uint8_t{0}};
  int64_t value = 0;
  VESK_META_RECORD(WithdrawFromSubChainTx, coin, value)
};

struct SubChainCoinageRecordTx {
  int64_t height = 0;
  std::vector<SPVTx> list;
  VESK_META_RECORD(SubChainCoinageRecordTx, height, list)
};

// A one-variant union: tag 0, then bytes.
struct MetaExtensionTx {
  using Value = std::variant<Bytes>;
  Value value;
  VESK_META_UNION(MetaExtensionTx)
};

struct CreateContractTx {
  uint64_t value = 0;
  Bytes init_data;
  VESK_META_RECORD(CreateContractTx, value, init_data)
};

struct CreateContract2Tx {
  uint64_t value = 0;
  Bytes init_data;
  Word32 salt{};
  VESK_META_RECORD(CreateContract2Tx, value, init_data, salt)
};

struct CallContractTx {
  ObjectId address;
  uint64_t value = 0;
  Bytes data;
  VESK_META_RECORD(CallContractTx, address, value, data)
};

struct SetBenefiTx {
  ObjectId address;
  ObjectId to;
  VESK_META_RECORD(SetBenefiTx, address, to)
};

struct MetaTxBody {
  // The tag of each kind; where kinds share a layout, the labels are this library's choice.
  enum Kind : size_t {
    kTransBalance = 0, kCreateUnion = 1, kDeviateUnion = 2, kWithdrawFromUnion = 3, kCreateDesc = 4,
    kUpdateDesc = 5, kRemoveDesc = 6, kBidName = 7, kUpdateName = 8, kTransName = 9, kContract = 10,
    kSetConfig = 11, kAuctionName = 12, kCancelAuctionName = 13, kBuyBackName = 14, kBTCCoinageRecord = 15,
    kWithdrawToOwner = 16, kMinerGroup17 = 17, kMinerGroup18 = 18, kMinerGroup19 = 19, kMinerGroup20 = 20,
    kSubChainWithdraw = 21, kWithdrawFromSubChain = 22, kSubChainCoinageRecord = 23, kExtension = 24,
    kCreateContract = 25, kCreateContract2 = 26, kCallContract = 27, kSetBenefi = 28, kNFTCreate = 29,
    kNFTSell = 30, kNFTBid = 31, kNFTBuy = 32, kNFTAuction = 33, kNFTApplyBuy = 34, kNFTCancelApplyBuy = 35,
    kNFTAgreeApply = 36, kNFTCancelSell = 37, kNFTLike = 38, kNFTSetName = 39, kNFTCreate2 = 40, kNFTSell2 = 41,
    kNFTTrans = 42,
  };
  using Value = std::variant<
      TransBalanceTx, SignedTx<CreateUnionBody>, SignedTx<DeviateUnionBody>, WithdrawFromUnionTx, CreateDescTx,
      UpdateDescTx, RemoveDescTx, BidNameTx, UpdateNameTx, TransNameTx, ContractTx, SetConfigTx, AuctionNameTx,
      CancelAuctionNameTx, BuyBackNameTx, BTCCoinageRecordTx, WithdrawToOwner, MinerGroup, MinerGroup, MinerGroup,
      MinerGroup, SubChainWithdrawTx, WithdrawFromSubChainTx, SubChainCoinageRecordTx, MetaExtensionTx,
      CreateContractTx, CreateContract2Tx, CallContractTx, SetBenefiTx, NFTCreateTx, NFTSellTx, NFTBidTx, NFTBuyTx,
      NFTAuctionTx, NFTApplyBuyTx, NFTCancelApplyBuyTx, NFTAgreeApplyTx, NFTCancelSellTx, NFTLikeTx, NFTSetNameTx,
      NFTCreateTx2, NFTSellTx2, NFTTransTx>;
  Value value;
  VESK_META_UNION(MetaTxBody)
};

// The chain form of the transaction object (type 12): the description's body is the list of
// transaction bodies behind its encoded byte size; the body content is the standard one.
using MetaTxBodyList = vesk_base::TypeBuffer<std::vector<MetaTxBody>>;
using MetaTxDescContent = vesk_base::TxDescContent<MetaTxBodyList>;
using MetaTxType = vesk_base::NamedObjType<MetaTxDescContent, vesk_base::TxBodyContent>;
using MetaTxDesc = vesk_base::NamedObjectDesc<MetaTxDescContent>;
using MetaTx = vesk_base::NamedObjectBase<MetaTxType>;
using MetaTxBuilder = vesk_base::NamedObjectBuilder<MetaTxDescContent, vesk_base::TxBodyContent>;

struct MetaTxTrait {
  // A builder of the unsigned transaction: one body, no condition, `data` as the body content.
  static MetaTxBuilder create(int64_t nonce, vesk_base::TxCaller caller, uint8_t gas_coin_id, uint16_t gas_price,
                              uint32_t max_fee, MetaTxBody body, Bytes data);
};

}  // namespace vesk_base_meta

namespace vesk_base {
extern template struct TxDescContent<vesk_base_meta::MetaTxBodyList>;
VESK_EXTERN_OBJECT_TYPE(vesk_base_meta::MetaTxType);
}  // namespace vesk_base
