// A chain service for tests: a real HTTP/1.1 server (this project's own codec) on a free port of
// 127.0.0.1 that speaks the chain's three requests with hex answers. It keeps a nonce per
// account and an id-to-object store, applies the create-description and update-description
// transactions it is sent (checking nonce, data hash and the caller's signature), answers
// unknown ids with the not-found frame (01 0001), counts requests per kind, and can be told to
// misbehave.
//
//   ChainDouble chain;                                   // serves until destroyed
//   setenv(kMetaUrlEnv, chain.url().c_str(), 1);         // or MetaClient::create(chain.url())
//   chain.put_desc(SavedMetaObject{...});                // readable by get_desc and get_raw_data
//   ... run the code under test ...
//   EXPECT_EQ(chain.count(ChainDouble::Kind::Commit), 1);
//   chain.set_fault(ChainDouble::Fault::Silent);         // requests now wait for ever
//
// Interface in brief:
//   url(), port()                      where it listens ("http://127.0.0.1:<port>/")
//   put_desc(obj), put_raw(id, bytes)  store an object (raw bytes: any bytes, even an object
//                                      whose id is not `id`); stored(id) reads the store back
//   set_nonce(account, n), nonce(account)
//   commits()                          every transaction committed and applied, in order
//   count(kind), reset_counts()        requests per kind: Commit, View, Nonce, Other
//   set_fault(fault), set_delay(d)     misbehaviour (below) and a delay before every answer
// Every call is thread-safe; the double's state outlives requests still in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/objects/object_id.h"
#include "vesk_base_meta/tx/saved_meta_object.h"
#include "vesk_base_meta/tx/tx.h"

namespace vesk_meta_lib::testing {

class ChainDouble {
 public:
  enum class Kind { Commit, View, Nonce, Other };
  enum class Fault {
    None,
    Silent,             // reads the request, never answers
    OddHex,             // a valid answer with one hex digit dropped
    NonHex,             // "zz" as the whole answer
    WrongVariant,       // view answers carry the Status variant
    Oversized,          // declares a body one byte over the client's 64 MiB cap
    MismatchedObject,   // Desc and Raw answer with the object stored under mismatch_id()
    BadCharset,         // a valid answer under "text/plain;charset=latin1"
    Status500,          // a valid answer with HTTP status 500
    Status500Text,      // HTTP status 500 with a text that is no answer
    ChainError,         // every answer is 01 + chain_error_code()
    BadResultTag,       // every answer is 02
  };

  // The chain error codes of refused commits.
  static constexpr uint16_t kErrUnsupported = 2;
  static constexpr uint16_t kErrBadNonce = 3;
  static constexpr uint16_t kErrBadSignature = 4;
  static constexpr uint16_t kErrBadHash = 5;

  ChainDouble();
  ~ChainDouble();
  ChainDouble(const ChainDouble&) = delete;
  ChainDouble& operator=(const ChainDouble&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;

  // Stores `obj` under its object id; Raw answers with the whole object's encoding (a Data
  // record: its bytes).
  vesk_base::ObjectId put_desc(const vesk_base_meta::SavedMetaObject& obj);
  // Stores `bytes` under `id`: Raw answers with them, Desc with a Data record holding them.
  void put_raw(const vesk_base::ObjectId& id, vesk_base::Bytes bytes);
  std::optional<vesk_base_meta::SavedMetaObject> stored(const vesk_base::ObjectId& id) const;
  void erase(const vesk_base::ObjectId& id);

  void set_nonce(const vesk_base::ObjectId& account, int64_t nonce);
  int64_t nonce(const vesk_base::ObjectId& account) const;
  std::vector<vesk_base_meta::MetaTx> commits() const;

  size_t count(Kind k) const;
  void reset_counts();

  void set_fault(Fault f);
  void set_chain_error_code(uint16_t code);
  // The object that MismatchedObject answers with, whatever was asked.
  void set_mismatch_object(vesk_base::Bytes raw);
  void set_delay(std::chrono::milliseconds d);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<void> server_;
  uint16_t port_ = 0;
};

}  // namespace vesk_meta_lib::testing
