// The chain's event records, carried by version 2 and 3 block bodies: an event, then its result.
//
//   VESK_TRY(auto r, EventRecord::raw_decode(bytes));   // 09 <id> 00 00: 35 bytes
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vesk_base/base/name.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/tx.h"
#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

using vesk_base::CoinTokenId;
using vesk_base::ObjectId;

struct ChangeNameParam {
  std::string name;
  vesk_base::NameState state = vesk_base::NameState::State0;
  VESK_META_RECORD(ChangeNameParam, name, state)
};

struct StopAuctionParam {
  std::string name;
  int64_t height = 0;
  int64_t price = 0;
  VESK_META_RECORD(StopAuctionParam, name, height, price)
};

struct BidName {
  std::string name;
  int64_t price = 0;
  ObjectId bidder;
  uint8_t coin_id = 0;
  int64_t start = 0;
  int64_t stop = 0;
  VESK_META_RECORD(BidName, name, price, bidder, coin_id, start, stop)
};

struct UnionWithdraw {
  ObjectId union_id;
  ObjectId account;
  CoinTokenId coin{uint8_t{0}};
  int64_t value = 0;
  int64_t height = 0;
  VESK_META_RECORD(UnionWithdraw, union_id, account, coin, value, height)
};

// A one-variant union: tag 0, then bytes.
struct ExtensionEvent {
  using Value = std::variant<Bytes>;
  Value value;
  VESK_META_UNION(ExtensionEvent)
};

// Tags 0 to 9; 2 ChangeName, 3 BidName, 4 StopAuction, 5 UnionWithdraw, 6 Extension; the others
// are unnamed.
struct Event {
  using Value = std::variant<ObjectId, std::string, ChangeNameParam, BidName, StopAuctionParam, UnionWithdraw,
                             ExtensionEvent, ObjectId, std::pair<ObjectId, ObjectId>, ObjectId>;
  Value value;
  VESK_META_UNION(Event)
};

struct EventResult {
  uint8_t status = 0;
  Bytes data;
  VESK_META_RECORD(EventResult, status, data)
};

struct EventRecord {
  Event event;
  EventResult result;
  VESK_META_RECORD(EventRecord, event, result)
};

}  // namespace vesk_base_meta
