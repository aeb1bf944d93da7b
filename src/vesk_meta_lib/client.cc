/*
 * Talks to a chain node over HTTP. An operation builds a Request from the base URL, request_miner
 * applies the time limit and runs exchange_impl, which returns the hex-decoded body, and
 * decode_answer strips the frame and decodes the value. Creating or updating a descriptor takes a
 * round before that, which fetches the account's nonce so that the transaction can be built and
 * signed. A client made from a bad URL holds a refusal that the request builders return, so
 * base_url_ may be dereferenced once a builder has succeeded.
 */
#include "vesk_meta_lib/client.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/objects/object_signer.h"

namespace vesk_meta_lib {

namespace {

constexpr const char* kTarget = "vesk_meta_lib::client";
using vesk_async_h1::Method;
using vesk_base::ByteSpan;
using vesk_base::MutByteSpan;
using Duration = std::chrono::steady_clock::duration;

template <class T>
ZarvyResult<Bytes> encode_exact(const T& v) {
  // The buffer is sized by raw_measure, so bytes left over mean that the measure and the encoder
  // disagree; without the check below the unused tail would be sent as part of the message.
  VESK_TRY(size_t n, vesk_base::RawCodec<T>::raw_measure(v, std::nullopt));
  Bytes out(n);
  VESK_TRY(MutByteSpan left, vesk_base::RawCodec<T>::raw_encode(v, out, std::nullopt));
  if (!left.empty()) return ZarvyError(ZarvyErrorCode::Failed, "encoding left bytes unwritten");
  return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view ct) {
  size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string_view::npos) {
    // Moved past the ';' before any continue, so each search starts further on and the loop ends.
    // For text/plain; Charset="UTF-8" the name matches in any letter case, and the value loses its
    // quotes and becomes utf-8.
    ++pos;
    std::string_view p = ct.substr(pos);
    p = p.substr(0, p.find(';'));
    p = vesk_base::trim_chars(p, " \t");
    if (p.size() < 8) continue;
    if (vesk_base::to_lower_ascii(p.substr(0, 8)) != "charset=") continue;
    std::string_view v = p.substr(8);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return vesk_base::to_lower_ascii(v);
  }
  return {};
}

// For failures after the response head has arrived; those before it go through connect_error. Both
// log and return HttpError, so a caller cannot tell them apart by the code.
ZarvyError recv_body_error(std::string err) {
  VESK_LOG_ERROR(kTarget, "recv body error! err={}", err);
  return ZarvyError(ZarvyErrorCode::HttpError, std::move(err));
}

ZarvyError connect_error(const std::string& base, std::string err) {
  VESK_LOG_ERROR(kTarget, "http connect error! host={}, err={}", base, err);
  return ZarvyError(ZarvyErrorCode::HttpError, std::move(err));
}

template <class T>
ZarvyResult<T> decode_value(ByteSpan answer) {
  VESK_TRY(ByteSpan value, internal::decode_answer_frame(answer));
  VESK_TRY(auto r, vesk_base::RawCodec<T>::raw_decode(value));
  return std::move(r.first);  // bytes after the value are ignored
}

// The answer's bytes and the HTTP status they came with.
struct Answer {
  Bytes bytes;
  uint16_t status = 200;
};

// A status other than 200 is named in the error of the answer's decoding, which stays as it is:
// "the chain failed to decode" alone hides a node that answered 500.
ZarvyError with_status(ZarvyError e, uint16_t status) {
  if (status == 200) return e;
  return ZarvyError(e.code(), fmt::format("chain node answered HTTP {}: {}", status, e.msg()));
}

// The bytes are decoded whatever the status was: a well-formed frame that came with HTTP 500 still
// yields its value. The status is added to the message when decoding fails, and the error code
// stays the same.
template <class T>
ZarvyResult<T> decode_answer(const Answer& a) {
  auto r = decode_value<T>(a.bytes);
  if (!r) return with_status(std::move(r).error(), a.status);
  return r;
}

// Process-wide limit for one exchange, where 0 stands for no cap. It orders no other data, so
// relaxed access is enough.
std::atomic<int64_t> g_timeout_cap_ns{0};

// One exchange: connect, send, read the whole answer body, hex-decode it.
Task<ZarvyResult<Answer>> exchange_impl(std::string base, Request req) {
  VESK_LOG_DEBUG(kTarget, "miner request url={}", req.url.to_string());
  // Host and port are taken out first because req is moved away when it is sent.
  const std::string host = req.url.host();
  const auto port = req.url.port_or_known_default();
  if (!port) co_return connect_error(base, "no port for scheme " + req.url.scheme());
  ZarvyResult<std::shared_ptr<vesk_async_h1::AsyncStream>> stream = ZarvyError(ZarvyErrorCode::Unknown);
  // Every exchange opens its own connection, and for https its own connector; nothing is kept for
  // the next one.
  if (req.url.scheme() == "https") {
    auto tls = vesk_async_h1::TlsConnector::create({});
    if (!tls) co_return connect_error(base, tls.error().to_string());
    stream = co_await tls->connect(host, *port);
  } else {
    stream = co_await vesk_async_h1::connect_tcp(host, *port);
  }
  if (!stream) co_return connect_error(base, stream.error().to_string());
  auto res = co_await vesk_async_h1::client::connect(*stream, std::move(req));
  if (!res) co_return connect_error(base, res.error().to_string());
  const uint16_t status = res->status;
  if (status != 200) VESK_LOG_WARN(kTarget, "chain node answered HTTP {}! host={}", status, base);
  // An answer that names no charset passes here, and its bytes still have to pass the UTF-8 check
  // below.
  if (const std::string* ct = res->headers.first("content-type")) {
    const std::string cs = charset_of(*ct);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8") {
      co_return with_status(recv_body_error(fmt::format("answer charset {} is not utf-8", cs)), status);
    }
  }
  // The limit bounds how much memory one answer can take.
  auto body = co_await res->body.read_all(kMaxAnswerBodyBytes);
  if (!body) co_return with_status(recv_body_error(body.error().to_string()), status);
  if (!vesk_base::is_valid_utf8(*body)) co_return with_status(recv_body_error("answer body is not valid utf-8"), status);
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  // Two hex digits make one byte, so a text of 200 characters needs 100 bytes.
  Answer out{Bytes(text.size() / 2), status};
  if (auto r = vesk_base::hex_decode_into(text, out.bytes); !r) co_return with_status(std::move(r).error(), status);
  co_return out;
}

// The shorter of the client's limit and the process-wide cap wins: a limit of 30 s under a cap of
// 5 s gives 5 s, and a client without a limit gets the cap. With neither, this function sets no
// bound on the wait. The time covers the whole exchange, from connecting to decoding the body.
Task<ZarvyResult<Answer>> request_miner(std::string base, std::optional<Duration> limit, Request req) {
  if (const int64_t cap = g_timeout_cap_ns.load(std::memory_order_relaxed); cap > 0) {
    const Duration d = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(cap));
    if (!limit || *limit > d) limit = d;
  }
  if (!limit) co_return co_await exchange_impl(std::move(base), std::move(req));
  auto r = co_await vesk_runtime::timeout(*limit, exchange_impl(std::move(base), std::move(req)));
  // The test looks at the code alone, so a Timeout that the exchange itself returns is reported
  // the same way.
  if (!r && r.error().code() == ZarvyErrorCode::Timeout) {
    VESK_LOG_ERROR(kTarget, "meta request timeout!");
    co_return ZarvyError(ZarvyErrorCode::Timeout, "meta request timeout!");
  }
  co_return r;
}

// Plain concatenation, not relative URL resolution, so it relies on the '/' that create() leaves
// at the end: /chain/ and view give /chain/view.
ZarvyResult<Url> join(const Url& base, std::string_view rel) {
  return Url::parse(base.to_string() + std::string(rel));
}

}  // namespace

namespace internal {
// The first byte is a tag: 0 is followed by the value, 1 by a 16-bit error code, and any other tag
// is refused as NotSupport. Code 1 becomes NotFound, while other codes are carried inside
// meta_error so that the caller can still see them. The result is a view, so the answer's bytes
// must outlive it.
ZarvyResult<ByteSpan> decode_answer_frame(ByteSpan answer) {
  VESK_TRY(auto tag, vesk_base::RawCodec<uint8_t>::raw_decode(answer));
  if (tag.first == 0) return tag.second;
  if (tag.first == 1) {
    VESK_TRY(auto code, vesk_base::RawCodec<uint16_t>::raw_decode(tag.second));
    if (code.first == 1) return ZarvyError(ZarvyErrorCode::NotFound, "NotFound");
    return ZarvyError(ZarvyErrorCode::meta_error(code.first), "meta err");
  }
  return ZarvyError(ZarvyErrorCode::NotSupport, "NotSupport");
}
}  // namespace internal

// ---- Construction ---------------------------------------------------------------------------

MetaClient MetaClient::create(std::string_view url) {
  MetaClient c;
  std::string text(url.substr(0, url.find_first_of("?#")));
  if (text.empty() || text.back() != '/') text.push_back('/');
  auto parsed = Url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host()) {
    c.refusal_ = ZarvyError(ZarvyErrorCode::InvalidParam, fmt::format("invalid chain service url: {}", url));
  } else {
    c.base_url_ = std::move(parsed).value();
  }
  return c;
}

// A target without a URL also gives a client that refuses its requests. The error keeps the code
// from miner_url() and adds where a URL can be set.
MetaClient MetaClient::new_target(const MetaMinerTarget& target) {
  auto url = target.miner_url();
  if (!url) {
    MetaClient c;
    c.refusal_ = ZarvyError(
        url.error().code(),
        fmt::format("the chain service of target {} (the {} channel's) is {}; name one in {} or the configuration",
                    target.to_string(), target.kind() == MetaMinerTarget::Kind::Formal ? "stable" : "selected",
                    url.error().msg(), kMetaUrlEnv));
    return c;
  }
  VESK_LOG_INFO(kTarget, "will select meta service url: target={}, url={}", target.to_string(), *url);
  return create(*url);
}

// Applies to exchanges that start afterwards, as request_miner reads the cap once, before it
// starts one. An empty, zero or negative cap means no cap.
void set_request_timeout_cap(std::optional<std::chrono::steady_clock::duration> cap) {
  g_timeout_cap_ns.store(cap ? std::chrono::duration_cast<std::chrono::nanoseconds>(*cap).count() : 0,
                         std::memory_order_relaxed);
}

// Called on a temporary, so that it can be chained to create(). The limit holds for each exchange
// and not for a whole operation: with 5 s, create_desc may wait up to 5 s for the nonce and 5 s
// more for the commit.
MetaClient MetaClient::with_timeout(std::chrono::steady_clock::duration d) && {
  timeout_ = d;
  return std::move(*this);
}

ZarvyResult<Url> MetaClient::base_url() const {
  // create() and new_target() set either the refusal or the URL, so the dereference is valid once
  // the refusal is ruled out.
  if (refusal_) return *refusal_;
  return *base_url_;
}

// ---- Request builders -----------------------------------------------------------------------

ZarvyResult<Request> MetaClient::view_request(const ViewRequest& req) const {
  // Asked for first, so a refused client returns its refusal before any encoding is done.
  VESK_TRY(Url base, base_url());
  VESK_TRY(Bytes bytes, encode_exact(req));
  VESK_TRY(Url url, join(base, "view"));
  Request r(Method::Post, std::move(url));
  r.headers.insert("content-type", "text/plain;charset=utf-8");
  // A view query travels as hex text, unlike a commit, whose body is the raw encoded bytes.
  r.set_body(vesk_async_h1::Body::from_string(vesk_base::hex_encode(bytes)));
  return r;
}

ZarvyResult<Request> MetaClient::get_desc_request(const ObjectId& id) const {
  return view_request(ViewRequest{vesk_base_meta::ViewBlockEnum::tip(), vesk_base_meta::ViewMethodEnum::desc(id)});
}

ZarvyResult<Request> MetaClient::get_raw_request(const ObjectId& id) const {
  return view_request(ViewRequest{vesk_base_meta::ViewBlockEnum::tip(), vesk_base_meta::ViewMethodEnum::raw(id)});
}

ZarvyResult<Request> MetaClient::get_nonce_request(const ObjectId& account) const {
  VESK_TRY(Url base, base_url());
  VESK_TRY(Url url, join(base, "nonce?id=" + account.to_string()));
  return Request(Method::Get, std::move(url));
}

// Encodes tx as it stands and does not check for a signature, so the caller must have signed it.
ZarvyResult<Request> MetaClient::commit_signed_tx(const MetaTx& tx) const {
  VESK_TRY(Url base, base_url());
  VESK_TRY(Bytes bytes, tx.encode_to_vec());
  VESK_TRY(Url url, join(base, "commit"));
  Request r(Method::Post, std::move(url));
  r.headers.insert("content-type", "application/octet-stream");
  r.set_body(vesk_async_h1::Body::from_bytes(std::move(bytes)));
  return r;
}

// ---- Chain operations -----------------------------------------------------------------------

Task<ZarvyResult<SavedMetaObject>> MetaClient::get_desc(ObjectId id) const {
  VESK_CO_TRY(Request req, get_desc_request(id));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  VESK_CO_TRY(ViewResponse r, decode_answer<ViewResponse>(answer));
  // The response is a variant, and an alternative other than the one asked for is reported as an
  // error instead of being converted.
  if (auto* d = std::get_if<ViewResponse::kDesc>(&r.value)) co_return std::move(*d);
  co_return ZarvyError(ZarvyErrorCode::Unknown, "get desc failed");
}

Task<ZarvyResult<Bytes>> MetaClient::get_raw_data(ObjectId id) const {
  VESK_CO_TRY(Request req, get_raw_request(id));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  VESK_CO_TRY(ViewResponse r, decode_answer<ViewResponse>(answer));
  if (auto* d = std::get_if<ViewResponse::kRaw>(&r.value)) co_return std::move(*d);
  co_return ZarvyError(ZarvyErrorCode::Unknown, "get desc failed");
}

// The name is taken by value and moved into the query, so the coroutine does not depend on a
// string owned by its caller.
Task<ZarvyResult<std::optional<std::pair<NameInfo, NameState>>>> MetaClient::get_name(std::string name) const {
  VESK_CO_TRY(Request req, view_request(ViewRequest{vesk_base_meta::ViewBlockEnum::tip(),
                                                     vesk_base_meta::ViewMethodEnum::name(std::move(name))}));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  VESK_CO_TRY(ViewResponse r, decode_answer<ViewResponse>(answer));
  if (auto* d = std::get_if<ViewResponse::kName>(&r.value)) co_return std::move(*d);
  co_return ZarvyError(ZarvyErrorCode::Unknown, "get name info failed");
}

Task<ZarvyResult<int64_t>> MetaClient::get_nonce(ObjectId account) const {
  VESK_CO_TRY(Request req, get_nonce_request(account));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  co_return decode_answer<int64_t>(answer);
}

Task<ZarvyResult<MetaTx>> MetaClient::create_tx_and_sign_ex(TxCaller caller, PrivateKey key, MetaTxBody body,
                                                            uint16_t gas_price, uint32_t max_fee, Bytes data) const {
  // Read before caller is moved into the transaction below.
  VESK_CO_TRY(ObjectId caller_id, caller.caller_id());
  VESK_CO_TRY(int64_t nonce, co_await get_nonce(caller_id));
  // Adding one to the largest int64_t would be signed overflow, which is undefined, so it is
  // refused before the transaction is built.
  if (nonce == std::numeric_limits<int64_t>::max()) {
    co_return ZarvyError(ZarvyErrorCode::OutOfLimit, fmt::format("nonce of {} has no successor", caller_id));
  }
  // The node's nonce is the last one used as far as this code is concerned: an answer of 7 makes
  // this transaction number 8.
  MetaTx tx = vesk_base_meta::MetaTxTrait::create(nonce + 1, std::move(caller), 0, gas_price, max_fee,
                                                  std::move(body), std::move(data))
                  .build();
  vesk_base::RsaCPUObjectSigner signer(key.public_key(), key);
  // Signing writes the signature into the finished tx, so it has to follow build(), and no field
  // may be changed after it.
  VESK_CO_TRY(vesk_base::sign_and_set_named_object(signer, tx, vesk_base::SignatureSource::ref_index(0)));
  co_return tx;
}

Task<ZarvyResult<MetaTx>> MetaClient::create_tx_and_sign(StandardObject caller, PrivateKey key, MetaTxBody body,
                                                         uint16_t gas_price, uint32_t max_fee, Bytes data) const {
  // Converted before the nonce is fetched, so an unsuitable caller fails without any network
  // traffic.
  VESK_CO_TRY(TxCaller c, vesk_base::tx_caller_try_from(caller));
  co_return co_await create_tx_and_sign_ex(std::move(c), std::move(key), std::move(body), gas_price, max_fee,
                                           std::move(data));
}

// Posts nothing: the one exchange made here is the nonce query, and the result is a signed
// transaction packed as a request that the caller still has to send.
Task<ZarvyResult<Request>> MetaClient::commit_request(StandardObject caller, PrivateKey key, MetaTxBody body,
                                                      uint16_t gas_price, uint32_t max_fee, Bytes data) const {
  VESK_CO_TRY(MetaTx tx, co_await create_tx_and_sign(std::move(caller), std::move(key), std::move(body), gas_price,
                                                     max_fee, std::move(data)));
  co_return commit_signed_tx(tx);
}

// The transaction body carries the descriptor's hash while the serialised descriptor travels
// beside it as data, so both must be taken from the same unchanged desc. The two tens passed on
// are the gas price and the maximum fee.
Task<ZarvyResult<Request>> MetaClient::create_desc_request(StandardObject owner, SavedMetaObject desc, int64_t value,
                                                           uint32_t price, uint8_t coin_id, PrivateKey key) const {
  VESK_CO_TRY(vesk_base::HashValue hash, desc.hash());
  vesk_base_meta::CreateDescTx create{coin_id, std::nullopt, value, hash, price};
  MetaTxBody body{MetaTxBody::Value(std::in_place_index<MetaTxBody::kCreateDesc>, std::move(create))};
  VESK_CO_TRY(Bytes data, desc.to_vec());
  co_return co_await commit_request(std::move(owner), std::move(key), std::move(body), 10, 10, std::move(data));
}

// Two exchanges in a row: the nonce query inside create_desc_request, then the commit. If the
// first fails, nothing is posted. The client's URL and limit are read again after the first one,
// so the client must outlive the task.
Task<ZarvyResult<TxId>> MetaClient::create_desc(StandardObject owner, SavedMetaObject desc, int64_t value,
                                                uint32_t price, uint8_t coin_id, PrivateKey key) const {
  VESK_CO_TRY(Request req, co_await create_desc_request(std::move(owner), std::move(desc), value, price, coin_id,
                                                        std::move(key)));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  co_return decode_answer<TxId>(answer);
}

// Follows the same steps as create_desc with an update body. An empty price is passed on as empty
// and not replaced by a default.
Task<ZarvyResult<TxId>> MetaClient::update_desc(StandardObject owner, SavedMetaObject desc,
                                                std::optional<MetaPrice> price, PrivateKey key) const {
  VESK_CO_TRY(vesk_base::HashValue hash, desc.hash());
  vesk_base_meta::UpdateDescTx update{0, price, hash};
  MetaTxBody body{MetaTxBody::Value(std::in_place_index<MetaTxBody::kUpdateDesc>, std::move(update))};
  VESK_CO_TRY(Bytes data, desc.to_vec());
  VESK_CO_TRY(Request req,
              co_await commit_request(std::move(owner), std::move(key), std::move(body), 10, 10, std::move(data)));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  co_return decode_answer<TxId>(answer);
}

// Held by reference, tx is read while the request is built and not after the first co_await, so it
// must stay alive until the coroutine has got that far.
Task<ZarvyResult<TxId>> MetaClient::commit(const MetaTx& tx) const {
  VESK_CO_TRY(Request req, commit_signed_tx(tx));
  VESK_CO_TRY(Answer answer, co_await request_miner(base_url_->to_string(), timeout_, std::move(req)));
  co_return decode_answer<TxId>(answer);
}

}  // namespace vesk_meta_lib
