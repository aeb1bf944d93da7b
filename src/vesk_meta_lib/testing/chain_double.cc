/*
 * Runs an in-process chain service whose handler and control methods share one State behind a
 * mutex. handle() classifies and counts each request, copies the fault settings, lets
 * apply_commit(), answer_view() or answer_nonce() build a binary frame, then sends that frame as
 * hex text. A frame is a 0 byte and the encoded value, or a 1 byte and a two-byte error code. Some
 * faults replace the frame before the request is acted on, others spoil the reply afterwards. The
 * handler owns a reference to State, so requests still running can use it after the ChainDouble is
 * gone.
 */
#include "vesk_meta_lib/testing/chain_double.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base_meta/view/view.h"
#include "vesk_runtime/runtime.h"

namespace vesk_meta_lib::testing {

using vesk_async_h1::Body;
using vesk_async_h1::Request;
using vesk_async_h1::Response;
using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::MutByteSpan;
using vesk_base::ObjectId;
using vesk_base::ZarvyResult;
using vesk_base_meta::MetaTx;
using vesk_base_meta::MetaTxBody;
using vesk_base_meta::SavedMetaObject;
using vesk_base_meta::ViewMethodEnum;
using vesk_base_meta::ViewRequest;
using vesk_base_meta::ViewResponse;
using vesk_runtime::Task;

// Everything the handler and the test's thread share. `mu` guards all fields but `stopped`, which
// is atomic because the Silent loop polls it without the lock.
struct ChainDouble::State {
  mutable std::mutex mu;
  struct Entry {
    SavedMetaObject saved;
    Bytes raw;
  };
  std::map<ObjectId, Entry> objects;
  std::map<ObjectId, int64_t> nonces;
  std::vector<MetaTx> commits;
  // Indexed by the numeric value of Kind, so a new enumerator needs another slot here.
  size_t counts[4] = {0, 0, 0, 0};
  Fault fault = Fault::None;
  uint16_t chain_error = 7;
  Bytes mismatch_raw;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> stopped{false};
};

namespace {

Bytes frame_ok(ByteSpan value) {
  Bytes out;
  out.reserve(value.size() + 1);
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The code goes high byte first: 7 becomes 01 00 07.
Bytes frame_err(uint16_t code) { return Bytes{1, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}; }

// Measures first so that the buffer has exactly the encoded size; a value that cannot be measured
// gives an empty result.
template <class T>
Bytes encode(const T& v) {
  auto n = vesk_base::RawCodec<T>::raw_measure(v, std::nullopt);
  Bytes out(n.has_value() ? *n : 0);
  if (n) (void)vesk_base::RawCodec<T>::raw_encode(v, out, std::nullopt);
  return out;
}

// A Data record answers with the bytes it holds, not with its own encoding, so bytes stored
// through put_raw() and a Data object stored through put_desc() read back alike.
Bytes raw_of(const SavedMetaObject& obj) {
  if (const auto* d = std::get_if<SavedMetaObject::kData>(&obj.value)) return d->data;
  Bytes all = encode(obj);
  return Bytes(all.begin() + 1, all.end());  // the whole object, without the kind tag
}

// An endless run of '0' digits behind a declared length.
class ZeroDigits final : public vesk_async_h1::AsyncRead {
 public:
  // Fills whatever buffer it is given and never signals an end, so an oversized body can be served
  // without allocating it; the length is declared in handle().
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    std::fill(buf.begin(), buf.end(), uint8_t{'0'});
    co_return buf.size();
  }
};

// Checks the signature over the descriptor's hash with the caller's own public key. Caller
// alternatives 0 and 1 carry such a key, and for them exactly one descriptor signature is
// required: none or two fail.
bool verify_caller(const MetaTx& tx) {
  const auto& caller = tx.desc.desc_content.caller.value();
  const vesk_base::PublicKey* key = nullptr;
  if (const auto* p = std::get_if<0>(&caller)) key = &p->public_key;
  if (const auto* d = std::get_if<1>(&caller)) key = &d->public_key;
  if (key == nullptr) return true;  // callers without a single key are taken on trust
  const auto& signs = tx.signs.desc_signs();
  if (!signs || signs->size() != 1) return false;
  auto hash = tx.desc.raw_hash_value();
  return hash.has_value() && key->verify(hash->as_slice(), signs->front());
}

// Applies one committed transaction; the answer frame.
Bytes apply_commit(ChainDouble::State& s, ByteSpan body) {
  // All checks come before the first change to objects or commits, so a refused transaction leaves
  // both as they were. Their order decides which code a transaction with several faults gets: a
  // bad signature is reported before a bad nonce.
  auto decoded = MetaTx::raw_decode(body);
  if (!decoded) return frame_err(ChainDouble::kErrUnsupported);
  MetaTx& tx = decoded->first;
  auto caller_id = tx.desc.desc_content.caller.caller_id();
  auto tx_id = tx.desc.calculate_id();
  if (!caller_id || !tx_id) return frame_err(ChainDouble::kErrUnsupported);
  const auto& bodies = tx.desc.desc_content.body.value();
  if (bodies.size() != 1 || !tx.body) return frame_err(ChainDouble::kErrUnsupported);
  if (!verify_caller(tx)) return frame_err(ChainDouble::kErrBadSignature);
  const Bytes& data = tx.body->content.data;
  // Decoded before the lock is taken, but a failure is reported only after the nonce check, so a
  // wrong nonce wins over undecodable data.
  auto saved = SavedMetaObject::raw_decode(data);
  std::lock_guard lock(s.mu);
  // An account not seen before starts at 0, so its first commit must carry nonce 1; after an
  // accepted 5 only 6 will do. A replayed transaction therefore fails here.
  if (tx.desc.desc_content.nonce != s.nonces[*caller_id] + 1) return frame_err(ChainDouble::kErrBadNonce);
  const MetaTxBody& b = bodies.front();
  const vesk_base::HashValue* hash = nullptr;
  if (const auto* c = std::get_if<MetaTxBody::kCreateDesc>(&b.value)) hash = &c->desc_hash;
  if (const auto* u = std::get_if<MetaTxBody::kUpdateDesc>(&b.value)) hash = &u->desc_hash;
  if (hash == nullptr || !saved) return frame_err(ChainDouble::kErrUnsupported);
  if (*hash != vesk_base::hash_data(ByteSpan(data))) return frame_err(ChainDouble::kErrBadHash);
  auto obj_id = saved->first.object_id();
  if (!obj_id) return frame_err(ChainDouble::kErrUnsupported);
  const bool exists = s.objects.count(*obj_id) != 0;
  if (b.tag() == MetaTxBody::kCreateDesc && exists) return frame_err(ChainDouble::kErrUnsupported);
  // Code 1 is the same not-found answer that a view gives for an unknown id.
  if (b.tag() == MetaTxBody::kUpdateDesc && !exists) return frame_err(1);
  // The key is the id computed from the object itself, so an update replaces the entry whose id
  // matches the new data.
  s.objects[*obj_id] = ChainDouble::State::Entry{saved->first, raw_of(saved->first)};
  s.nonces[*caller_id] = tx.desc.desc_content.nonce;
  // Has to stay the last use of `tx`: `data`, `b` and `hash` all refer into it.
  s.commits.push_back(std::move(tx));
  return frame_ok(tx_id->as_slice());
}

// The request body is itself hex text here, whereas apply_commit() takes the body as raw bytes.
Bytes answer_view(ChainDouble::State& s, ByteSpan body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto bytes = vesk_base::hex_decode(text);
  if (!bytes) return frame_err(ChainDouble::kErrUnsupported);
  auto req = ViewRequest::raw_decode(*bytes);
  if (!req) return frame_err(ChainDouble::kErrUnsupported);
  const auto& m = req->first.method.value;
  std::lock_guard lock(s.mu);
  if (s.fault == ChainDouble::Fault::WrongVariant) {
    return frame_ok(encode(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kStatus>)}));
  }
  // Points into `req`, and stays null for methods other than Desc and Raw. Name is answered before
  // the null test, without looking at the store.
  const ObjectId* id = nullptr;
  if (m.index() == ViewMethodEnum::kDesc || m.index() == ViewMethodEnum::kRaw) {
    id = m.index() == ViewMethodEnum::kDesc ? &std::get<ViewMethodEnum::kDesc>(m) : &std::get<ViewMethodEnum::kRaw>(m);
  }
  if (m.index() == ViewMethodEnum::kName) {
    return frame_ok(encode(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kName>)}));
  }
  if (id == nullptr) return frame_err(ChainDouble::kErrUnsupported);
  Bytes raw;
  std::optional<SavedMetaObject> saved;
  // The lookup is skipped under this fault, so even an id that was never stored gets an answer.
  if (s.fault == ChainDouble::Fault::MismatchedObject) {
    raw = s.mismatch_raw;
  } else {
    auto it = s.objects.find(*id);
    if (it == s.objects.end()) return frame_err(1);
    raw = it->second.raw;
    saved = it->second.saved;
  }
  if (m.index() == ViewMethodEnum::kRaw) {
    return frame_ok(encode(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kRaw>, std::move(raw))}));
  }
  // `saved` is empty only under MismatchedObject. The Data record then carries the requested id,
  // so the mismatch lies in the bytes and not in the record's id.
  if (!saved) saved = SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kData>,
                                                             vesk_base_meta::Data{*id, std::move(raw)})};
  return frame_ok(
      encode(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kDesc>, std::move(*saved))}));
}

Bytes answer_nonce(ChainDouble::State& s, const Request& req) {
  for (const auto& [k, v] : req.url.query_pairs()) {
    if (k != "id") continue;
    auto id = ObjectId::from_str(v);
    if (!id) return frame_err(ChainDouble::kErrUnsupported);
    std::lock_guard lock(s.mu);
    // An unknown account is answered with a successful 0, not with the not-found frame.
    return frame_ok(encode(s.nonces[*id]));
  }
  return frame_err(ChainDouble::kErrUnsupported);
}

// Takes the state and the request by value because the coroutine suspends and must keep both alive
// until it resumes.
Task<Response> handle(std::shared_ptr<ChainDouble::State> s, Request req) {
  ChainDouble::Kind kind = ChainDouble::Kind::Other;
  const std::string& path = req.url.path();
  // Path and method must both match; a GET on /commit stays Other and normally ends in a 404.
  if (path == "/commit" && req.method == vesk_async_h1::Method::Post) kind = ChainDouble::Kind::Commit;
  if (path == "/view" && req.method == vesk_async_h1::Method::Post) kind = ChainDouble::Kind::View;
  if (path == "/nonce" && req.method == vesk_async_h1::Method::Get) kind = ChainDouble::Kind::Nonce;
  auto body = co_await req.body.read_all(64ull << 20);
  ChainDouble::Fault fault;
  std::chrono::milliseconds delay;
  uint16_t chain_error;
  {
    // The settings are copied so that the lock is released before the next co_await; a sleeping
    // request would otherwise block every other one. A fault changed later does not affect a
    // request past this point.
    std::lock_guard lock(s->mu);
    // Counted before any fault acts, so silent, failed and unreadable requests show up in count()
    // too.
    ++s->counts[static_cast<size_t>(kind)];
    fault = s->fault;
    delay = s->delay;
    chain_error = s->chain_error;
  }
  // Only destruction of the double ends this wait; clearing the fault does not release requests
  // already in it.
  if (fault == ChainDouble::Fault::Silent) {
    while (!s->stopped.load()) co_await vesk_runtime::sleep(std::chrono::milliseconds(20));
    co_return Response(503);
  }
  if (delay.count() > 0) co_await vesk_runtime::sleep(delay);

  Bytes answer;
  if (!body) {
    answer = frame_err(ChainDouble::kErrUnsupported);
  } else if (fault == ChainDouble::Fault::ChainError) {
    // ChainError and BadResultTag come before the dispatch, so a commit sent under them is not
    // applied. Under OddHex, NonHex, Oversized, BadCharset and the two 500 faults it is applied
    // first and only the reply is spoiled.
    answer = frame_err(chain_error);
  } else if (fault == ChainDouble::Fault::BadResultTag) {
    answer = Bytes{2};
  } else if (kind == ChainDouble::Kind::Commit) {
    answer = apply_commit(*s, *body);
  } else if (kind == ChainDouble::Kind::View) {
    answer = answer_view(*s, *body);
  } else if (kind == ChainDouble::Kind::Nonce) {
    answer = answer_nonce(*s, req);
  } else {
    Response r(404);
    co_return r;
  }

  const bool failing = fault == ChainDouble::Fault::Status500 || fault == ChainDouble::Fault::Status500Text;
  Response res(failing ? 500 : 200);
  res.headers.insert("content-type",
                     fault == ChainDouble::Fault::BadCharset ? "text/plain;charset=latin1" : "text/plain;charset=utf-8");
  std::string text = vesk_base::hex_encode(answer);
  // Every frame has at least one byte, so there is a digit to drop: 010001 becomes 01000.
  if (fault == ChainDouble::Fault::OddHex) text.pop_back();
  if (fault == ChainDouble::Fault::NonHex) text = "zz";
  if (fault == ChainDouble::Fault::Status500Text) text = "internal error";
  if (fault == ChainDouble::Fault::Oversized) {
    // 64 << 20 is 67108864, so the declared length is 67108865 bytes.
    res.set_body(Body::from_reader(std::make_unique<ZeroDigits>(), (64ull << 20) + 1));
  } else {
    res.set_body(Body::from_string(std::move(text)));
  }
  co_return res;
}

}  // namespace

ChainDouble::ChainDouble() : state_(std::make_shared<State>()) {
  // The handler captures this copy and not `this`, which keeps it independent of the ChainDouble's
  // lifetime.
  auto s = state_;
  auto server = std::make_shared<vesk_async_h1::testing::LoopbackServer>(
      [s](Request req) -> Task<Response> { return handle(s, std::move(req)); });
  port_ = server->port();
  server_ = server;
}

ChainDouble::~ChainDouble() {
  // Raised before the server is released, so Silent handlers see it at their next 20 ms check and
  // can finish.
  state_->stopped.store(true);
  server_.reset();
}

std::string ChainDouble::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

ObjectId ChainDouble::put_desc(const SavedMetaObject& obj) {
  auto id = obj.object_id();
  std::lock_guard lock(state_->mu);
  // Overwrites an entry with the same id and bypasses the commit checks; nonces and commits() stay
  // unchanged.
  state_->objects[*id] = State::Entry{obj, raw_of(obj)};
  return *id;
}

void ChainDouble::put_raw(const ObjectId& id, Bytes bytes) {
  // `bytes` is copied here because the entry needs it twice; the second use below moves it.
  SavedMetaObject data{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kData>, vesk_base_meta::Data{id, bytes})};
  std::lock_guard lock(state_->mu);
  state_->objects[id] = State::Entry{std::move(data), std::move(bytes)};
}

std::optional<SavedMetaObject> ChainDouble::stored(const ObjectId& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(id);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second.saved;
}

void ChainDouble::erase(const ObjectId& id) {
  std::lock_guard lock(state_->mu);
  state_->objects.erase(id);
}

void ChainDouble::set_nonce(const ObjectId& account, int64_t n) {
  std::lock_guard lock(state_->mu);
  state_->nonces[account] = n;
}

int64_t ChainDouble::nonce(const ObjectId& account) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->nonces.find(account);
  // Looks up without inserting, as the method is const, and reports a missing account as 0, the
  // value apply_commit() starts from.
  return it == state_->nonces.end() ? 0 : it->second;
}

std::vector<MetaTx> ChainDouble::commits() const {
  std::lock_guard lock(state_->mu);
  return state_->commits;
}

size_t ChainDouble::count(Kind k) const {
  std::lock_guard lock(state_->mu);
  return state_->counts[static_cast<size_t>(k)];
}

void ChainDouble::reset_counts() {
  std::lock_guard lock(state_->mu);
  std::fill(std::begin(state_->counts), std::end(state_->counts), 0);
}

void ChainDouble::set_fault(Fault f) {
  std::lock_guard lock(state_->mu);
  state_->fault = f;
}

void ChainDouble::set_chain_error_code(uint16_t code) {
  std::lock_guard lock(state_->mu);
  state_->chain_error = code;
}

void ChainDouble::set_mismatch_object(Bytes raw) {
  std::lock_guard lock(state_->mu);
  // Until this is called, MismatchedObject answers with no object bytes at all.
  state_->mismatch_raw = std::move(raw);
}

void ChainDouble::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(state_->mu);
  state_->delay = d;
}

}  // namespace vesk_meta_lib::testing
