// What the chain records about executed transactions: receipts of the three block formats,
// their logs, and the bitcoin transaction record of a coinage record. Receipts carry no version:
// where they stand decides which of the three a list holds.
//
//   VESK_TRY(auto r, Receipt::raw_decode(bytes));   // 00000000 00000000 00 00 00: 11 bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_base/objects/object_id.h"
#include "vesk_base_meta/internal/codec.h"

namespace vesk_base_meta {

using vesk_base::ObjectId;

struct ContractLog {
  ObjectId address;
  std::vector<Word32> topics;
  Bytes data;
  VESK_META_RECORD(ContractLog, address, topics, data)
};

// ContractLog (tag 0) or a raw log of bytes (1).
struct TxLog {
  using Value = std::variant<ContractLog, Bytes>;
  Value value;
  VESK_META_UNION(TxLog)
};

struct ReceiptV1 {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  VESK_META_RECORD(ReceiptV1, result, fee_used)
};

struct ReceiptV2 {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  std::vector<TxLog> logs;
  VESK_META_RECORD(ReceiptV2, result, fee_used, logs)
};

struct Receipt {
  uint32_t result = 0;
  uint32_t fee_used = 0;
  std::vector<TxLog> logs;
  std::optional<ObjectId> address;
  std::optional<Bytes> return_value;
  VESK_META_RECORD(Receipt, result, fee_used, logs, address, return_value)
};

struct BTCTxRecord {
  std::string txid;
  std::string block_hash;
  uint64_t confirmed = 0;
  uint64_t height = 0;
  uint64_t timestamp = 0;
  std::string address;
  uint64_t value = 0;
  uint32_t index = 0;
  uint32_t flag1 = 0;
  uint32_t flag2 = 0;
  std::string extra;
  VESK_META_RECORD(BTCTxRecord, txid, block_hash, confirmed, height, timestamp, address, value, index, flag1, flag2,
                   extra)
};

}  // namespace vesk_base_meta
