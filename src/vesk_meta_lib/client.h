// The chain-service client: reads objects, names and nonces from the chain service and commits
// signed transactions to it. Every call is one HTTP exchange ("view", "nonce" or "commit")
// whose answer is hex text: a result byte (0 success, 1 failure), then the value or a u16 chain
// error code (1 NotFound "NotFound", n MetaError(n) "meta err").
//
//   MetaClient client = MetaClient::new_target(MetaMinerTarget::default_target())
//                           .with_timeout(std::chrono::seconds(120));
//   VESK_CO_TRY(SavedMetaObject obj, co_await client.get_desc(id));
//   VESK_CO_TRY(TxId tx, co_await client.create_desc(owner, desc, 0, 0, 0, owner_key));
//
// The chain URL is a setting: VESK_META_URL, a configured URL, or the release channel's node
// (meta_target.h). A client made for a node that does not exist (the stable channel's) fails
// every call with that refusal; nothing is sent.
//
// Each call bounds its whole exchange by the client's time-out (none by default): at the
// deadline it fails Timeout "meta request timeout!". A write runs two exchanges (nonce, then
// commit), each bounded on its own. An answer with a status other than 200 is decoded all the
// same; when that fails, the error names the status. Answer bodies above 64 MiB are refused before they are
// read. The client holds no mutable state: share one by const reference from any task, and
// keep it alive until its calls end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/http/url.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/standard_object.h"
#include "vesk_base_meta/tx/saved_meta_object.h"
#include "vesk_base_meta/tx/tx.h"
#include "vesk_base_meta/view/view.h"
#include "vesk_meta_lib/meta_target.h"
#include "vesk_runtime/runtime.h"

namespace vesk_meta_lib {

using vesk_async_h1::Request;
using vesk_async_h1::Url;
using vesk_base::Bytes;
using vesk_base::NameInfo;
using vesk_base::NameState;
using vesk_base::ObjectId;
using vesk_base::PrivateKey;
using vesk_base::StandardObject;
using vesk_base::TxCaller;
using vesk_base::TxId;
using vesk_base_meta::MetaPrice;
using vesk_base_meta::MetaTx;
using vesk_base_meta::MetaTxBody;
using vesk_base_meta::SavedMetaObject;
using vesk_base_meta::ViewRequest;
using vesk_base_meta::ViewResponse;
using vesk_runtime::Task;

// The largest answer body read: hex text of up to 32 MiB of answer bytes.
inline constexpr uint64_t kMaxAnswerBodyBytes = 64ull << 20;

// Bounds every exchange of every client in the process by `cap` (a client's own time-out applies
// when shorter); none clears it. For a program whose chain bound is one setting.
void set_request_timeout_cap(std::optional<std::chrono::steady_clock::duration> cap);

class MetaClient {
 public:
  // The base URL `url` (a "/" appended when missing); no time-out. A text that is no absolute
  // http(s) URL makes a client whose calls fail InvalidParam.
  static MetaClient create(std::string_view url);
  // The target's base URL, logged at info level; Formal (and any refusal) makes a client whose
  // calls fail with that refusal.
  static MetaClient new_target(const MetaMinerTarget& target);
  MetaClient with_timeout(std::chrono::steady_clock::duration d) &&;

  const std::optional<std::chrono::steady_clock::duration>& timeout() const { return timeout_; }
  // The base URL; its path ends in "/". The refusal when the client has none.
  ZarvyResult<Url> base_url() const;

  // ---- Request builders: nothing is sent -------------------------------------------------
  ZarvyResult<Request> view_request(const ViewRequest& req) const;
  ZarvyResult<Request> get_desc_request(const ObjectId& id) const;
  ZarvyResult<Request> get_raw_request(const ObjectId& id) const;
  ZarvyResult<Request> get_nonce_request(const ObjectId& account) const;
  ZarvyResult<Request> commit_signed_tx(const MetaTx& tx) const;

  // ---- Chain operations ---------------------------------------------------------------------
  // The stored object; an answer of another kind fails Unknown "get desc failed".
  Task<ZarvyResult<SavedMetaObject>> get_desc(ObjectId id) const;
  // The stored bytes; an answer of another kind fails Unknown "get desc failed".
  Task<ZarvyResult<Bytes>> get_raw_data(ObjectId id) const;
  // The name's records and state, none when the chain has none; a name of 65536 bytes or more
  // fails the text encoder's error and sends nothing.
  Task<ZarvyResult<std::optional<std::pair<NameInfo, NameState>>>> get_name(std::string name) const;
  // The account's current nonce (a transaction uses nonce + 1).
  Task<ZarvyResult<int64_t>> get_nonce(ObjectId account) const;

  // Fetches the caller's nonce, builds the transaction on nonce + 1 with gas coin 0, and signs
  // its description and body with `key` (source RefIndex 0). Sends nothing else.
  Task<ZarvyResult<MetaTx>> create_tx_and_sign_ex(TxCaller caller, PrivateKey key, MetaTxBody body,
                                                  uint16_t gas_price, uint32_t max_fee, Bytes data) const;
  // The caller as a standard object (Device, People, SimpleGroup or UnionAccount).
  Task<ZarvyResult<MetaTx>> create_tx_and_sign(StandardObject caller, PrivateKey key, MetaTxBody body,
                                               uint16_t gas_price, uint32_t max_fee, Bytes data) const;
  Task<ZarvyResult<Request>> commit_request(StandardObject caller, PrivateKey key, MetaTxBody body, uint16_t gas_price,
                                            uint32_t max_fee, Bytes data) const;
  // A create-description transaction for `desc` (its hash in the body, its encoding as the
  // data), from `owner`, gas price 10 and max fee 10.
  Task<ZarvyResult<Request>> create_desc_request(StandardObject owner, SavedMetaObject desc, int64_t value,
                                                 uint32_t price, uint8_t coin_id, PrivateKey key) const;
  // create_desc_request, then the commit; the chain's transaction id.
  Task<ZarvyResult<TxId>> create_desc(StandardObject owner, SavedMetaObject desc, int64_t value, uint32_t price,
                                      uint8_t coin_id, PrivateKey key) const;
  // The same for an update of a description the chain holds: write flag 0, the optional new
  // price, the new description's hash, its encoding as the data.
  Task<ZarvyResult<TxId>> update_desc(StandardObject owner, SavedMetaObject desc, std::optional<MetaPrice> price,
                                      PrivateKey key) const;
  // Sends a signed transaction; the chain's transaction id.
  Task<ZarvyResult<TxId>> commit(const MetaTx& tx) const;

 private:
  MetaClient() = default;
  std::optional<Url> base_url_;
  std::optional<ZarvyError> refusal_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
};

namespace internal {
// The answer frame: the result byte, then the value's bytes (returned) or the chain's error.
ZarvyResult<vesk_base::ByteSpan> decode_answer_frame(vesk_base::ByteSpan answer);
}  // namespace internal

}  // namespace vesk_meta_lib
