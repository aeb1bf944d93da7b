// The chain's NFT records: what an NFT is made of (NFTDesc), its sale state (NFTState) and the
// payload of every NFT transaction kind. Kinds that share a layout share one record type here
// and keep their own tags in MetaTxBody.
//
//   NFTState s{NFTState::Value(std::in_place_index<1>, NFTPrice{1, CoinTokenId{uint8_t{0}}, 2})};
//   // 01 00..01 00 00 00..02   (19 bytes)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_base/objects/file.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/tx.h"
#include "vesk_base/objects/typeless.h"
#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

using vesk_base::CoinTokenId;
using vesk_base::FileDesc;
using vesk_base::ObjectId;

// A description of a type this library has no content type for (the NFT list, type 500), in
// the stand-alone form: its own 4-byte header, then the fields that header announces; the
// content is kept as bytes and written back unchanged.
struct StandaloneTypelessDesc {
  vesk_base::TypelessObjectDesc desc;
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<StandaloneTypelessDesc> raw_decode(ByteSpan buf);
  friend bool operator==(const StandaloneTypelessDesc&, const StandaloneTypelessDesc&) = default;
};

// FileDesc (tag 0), FileDescWithId (1: the description and an optional id), ListDesc (2).
struct NFTDesc {
  using Value = std::variant<FileDesc, std::pair<FileDesc, std::optional<ObjectId>>, StandaloneTypelessDesc>;
  Value value;
  VESK_META_UNION(NFTDesc)
};

// The priced states: an amount in a coin, then a chain-defined number.
struct NFTPrice {
  uint64_t amount = 0;
  CoinTokenId coin{uint8_t{0}};
  uint64_t extra = 0;
  VESK_META_RECORD(NFTPrice, amount, coin, extra)
};

// Plain (tag 0), PricedA (1), PricedB (2).
struct NFTState {
  using Value = std::variant<Unit, NFTPrice, NFTPrice>;
  Value value;
  VESK_META_UNION(NFTState)
};

struct NFTCreateTx {
  NFTDesc desc;
  std::string name;
  NFTState state;
  VESK_META_RECORD(NFTCreateTx, desc, name, state)
};

struct NFTCreateTx2 {
  NFTDesc desc;
  std::string name;
  NFTState state;
  std::vector<std::string> names;
  std::vector<NFTState> states;
  VESK_META_RECORD(NFTCreateTx2, desc, name, state, names, states)
};

// NFTBidTx, NFTApplyBuyTx and NFTBuyTx.
struct NFTBidTx {
  ObjectId nft_id;
  uint64_t amount = 0;
  CoinTokenId coin{uint8_t{0}};
  VESK_META_RECORD(NFTBidTx, nft_id, amount, coin)
};
using NFTApplyBuyTx = NFTBidTx;
using NFTBuyTx = NFTBidTx;

// NFTSellTx and NFTAuctionTx.
struct NFTSellTx {
  ObjectId nft_id;
  uint64_t amount = 0;
  CoinTokenId coin{uint8_t{0}};
  uint64_t extra = 0;
  VESK_META_RECORD(NFTSellTx, nft_id, amount, coin, extra)
};
using NFTAuctionTx = NFTSellTx;

struct NFTSellTx2 {
  ObjectId nft_id;
  uint64_t amount = 0;
  CoinTokenId coin{uint8_t{0}};
  std::vector<std::pair<CoinTokenId, uint64_t>> pairs;
  VESK_META_RECORD(NFTSellTx2, nft_id, amount, coin, pairs)
};

// NFTCancelApplyBuyTx, NFTLikeTx and NFTCancelSellTx: the NFT's id alone (32 bytes).
struct NFTLikeTx {
  ObjectId nft_id;
  VESK_META_RECORD(NFTLikeTx, nft_id)
};
using NFTCancelApplyBuyTx = NFTLikeTx;
using NFTCancelSellTx = NFTLikeTx;

struct NFTAgreeApplyTx {
  ObjectId nft_id;
  ObjectId other;
  VESK_META_RECORD(NFTAgreeApplyTx, nft_id, other)
};

struct NFTSetNameTx {
  ObjectId nft_id;
  std::string name;
  VESK_META_RECORD(NFTSetNameTx, nft_id, name)
};

struct NFTTransTx {
  ObjectId nft_id;
  ObjectId to;
  std::optional<ObjectId> extra;
  VESK_META_RECORD(NFTTransTx, nft_id, to, extra)
};

}  // namespace vesk_base_meta
