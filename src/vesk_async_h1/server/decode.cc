#include "vesk_async_h1/server/decode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>

#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/io/buf_reader.h"
#include "vesk_async_h1/io/limited_reader.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"

namespace vesk_async_h1::server {

namespace {

constexpr char kTarget[] = "vesk_async_h1::server::decode";
constexpr size_t kMaxHeaders = 128;
constexpr size_t kFewHeaders = 16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Around each read of the shared reader, under its lock: the watch, when there is one, learns
// that a read waits for the client and what it gave; a connection chosen to be closed reads no
// more.
bool may_read(SharedBodyReader& s) { return !s.watch || s.watch->body_wait(); }
void was_read(SharedBodyReader& s, const ZarvyResult<size_t>& n) {
  if (s.watch) s.watch->body_read(n ? *n : 0);
}
ZarvyError taken_error() {
  return ZarvyError(ZarvyErrorCode::ConnectionAborted, "connection closed to make room for another");
}

// Between the request body and the shared reader. A request that asked for "100-continue"
// gets its interim answer here, at the handler's first body read, written in full before that
// read goes on; so it always precedes the final answer and never overlaps another write.
class ReadNotifier final : public AsyncRead {
 public:
  ReadNotifier(std::shared_ptr<SharedBodyReader> shared, std::shared_ptr<AsyncStream> continue_conn)
      : shared_(std::move(shared)), continue_conn_(std::move(continue_conn)) {}

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    if (continue_conn_) {
      auto conn = std::move(continue_conn_);
      // A failed interim write is no failure of the read.
      auto r = co_await write_all(*conn, ByteSpan(reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size()));
      if (r) (void)co_await conn->flush();
    }
    auto guard = co_await shared_->mutex.lock();
    if (!may_read(*shared_)) co_return taken_error();
    auto n = co_await shared_->reader->read(buf);
    was_read(*shared_, n);
    co_return n;
  }

 private:
  std::shared_ptr<SharedBodyReader> shared_;
  std::shared_ptr<AsyncStream> continue_conn_;
};

HttpError err500(std::string msg) { return HttpError(500, std::move(msg)); }

// The URL of the pieces written one after another, parsed into `out`; a usual one is joined
// on the stack.
ZarvyResult<void> parse_joined(std::initializer_list<std::string_view> pieces, Url& out) {
  size_t len = 0;
  for (std::string_view p : pieces) len += p.size();
  std::array<char, 512> small;
  std::string large;
  char* to = small.data();
  if (len > small.size()) {
    large.resize(len);
    to = large.data();
  }
  size_t at = 0;
  for (std::string_view p : pieces) {
    std::memcpy(to + at, p.data(), p.size());
    at += p.size();
  }
  return Url::parse_into(std::string_view(to, len), out);
}

}  // namespace

Task<ZarvyResult<size_t>> BodyReader::read(MutByteSpan buf) {
  if (!shared_) co_return size_t{0};
  auto guard = co_await shared_->mutex.lock();
  if (!may_read(*shared_)) co_return taken_error();
  auto n = co_await shared_->reader->read(buf);
  was_read(*shared_, n);
  co_return n;
}

void BodyReader::watch_with(BodyWatch* watch) {
  if (shared_) shared_->watch = watch;
}

namespace {

// url_from_request_head's work, into the URL of a request where it lies.
HttpResult<void> url_into(std::string_view method, std::optional<std::string_view> target,
                          std::optional<std::string_view> host, Url& out) {
  if (!target) return err500("No uri found");
  // A request that names no authority is the client's fault, and told so (400) rather than
  // closed unanswered as a broken head would be.
  if (!host) return HttpError(400, "Mandatory Host header missing");
  if (!Headers::is_ascii(*host) && internal::utf8_error_at(*host))
    return HttpError::from_cause(500, internal::utf8_error(*host));
  std::string_view t = *target;
  auto to_result = [](ZarvyResult<void> parsed) -> HttpResult<void> {
    if (!parsed) return HttpError::from_cause(500, std::move(parsed).error());
    return {};
  };
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") return to_result(Url::parse_into(t, out));
  // The Host value names the authority only: one holding a path, query or user part would
  // move the request to another path than its request line names ("Host: a/admin"), and is
  // refused as an invalid domain character.
  if (!t.empty() && t[0] == '/') {
    if (host->empty()) return HttpError(400, "Empty Host header");
    return to_result(Url::parse_http_into(*host, t, out));
  }
  if (eq_ignore_case(method, "connect")) return to_result(parse_joined({"http://", t, "/"}, out));
  return err500("unexpected uri format");
}

}  // namespace

HttpResult<Url> url_from_request_head(std::string_view method, std::optional<std::string_view> target,
                                      std::optional<std::string_view> host) {
  Url url;
  if (auto done = url_into(method, target, host, url); !done) return std::move(done).error();
  return url;
}

namespace {

// What decoding learns of a head beside the request itself.
struct HeadFacts {
  BodyFraming framing;
  bool wants_continue = false;
  HeadNames names;
};

HttpResult<HeadFacts> from_parsed(const RequestHead& parsed, const ParseResult& pr, Request& req);

// A head with more fields than the few slots, parsed again with every slot; out of line, so
// that the usual head's frame holds no room for them.
[[gnu::noinline]] HttpResult<HeadFacts> request_from_long_head(std::string_view head, Request& req) {
  std::array<HeadField, kMaxHeaders> slots;
  RequestHead parsed;
  ParseResult pr = parse_request(head, slots, parsed);
  return from_parsed(parsed, pr, req);
}

// A complete head parsed, checked and written into `req`, a request made where it is to stay:
// a request is large, and each move of it on the way to the handler costs.
HttpResult<HeadFacts> head_into(std::string_view head, Request& req) {
  // Slots for a usual head's few fields, left unset until the parser writes them: setting up
  // even these would cost a good part of the parse.
  alignas(HeadField) std::byte storage[sizeof(HeadField) * kFewHeaders];
  std::span<HeadField> few(std::launder(reinterpret_cast<HeadField*>(storage)), kFewHeaders);
  RequestHead parsed;
  ParseResult pr = parse_request(head, few, parsed);
  if (pr.status == ParseStatus::Error && pr.error == kTooManyHeaders) return request_from_long_head(head, req);
  return from_parsed(parsed, pr, req);
}

}  // namespace

HttpResult<RequestFromHead> request_from_head(std::string_view head) {
  RequestFromHead out;
  HttpResult<HeadFacts> facts = head_into(head, out.request);
  if (!facts) return std::move(facts).error();
  out.framing = facts->framing;
  out.wants_continue = facts->wants_continue;
  out.names = facts->names;
  return out;
}

namespace {

HttpResult<HeadFacts> from_parsed(const RequestHead& parsed, const ParseResult& pr, Request& req) {
  if (pr.status == ParseStatus::Error) return err500(std::string(pr.error));
  if (pr.status == ParseStatus::Partial) return err500("Malformed HTTP head");
  if (!parsed.method) return err500("No method found");
  if (!parsed.minor_version) return err500("No version found");
  if (*parsed.minor_version != 1) return err500("Unsupported HTTP version 1." + std::to_string(*parsed.minor_version));

  // The names that decoding and serving look up, noted as the fields go by (by length first),
  // so that the map is searched only for names the head has.
  std::optional<std::string_view> host;
  bool has_length = false, has_coding = false, has_expect = false, second_host = false;
  HeadNames names;
  for (const HeadField& f : parsed.fields) {
    switch (f.name.size()) {
      case 4:
        if (eq_ignore_case(f.name, "host")) {
          second_host = second_host || host.has_value();
          host = f.value;
        }
        break;
      case 6: has_expect = has_expect || eq_ignore_case(f.name, "expect"); break;
      case 7: names.upgrade = names.upgrade || eq_ignore_case(f.name, "upgrade"); break;
      case 10: names.connection = names.connection || eq_ignore_case(f.name, "connection"); break;
      case 14: has_length = has_length || eq_ignore_case(f.name, "content-length"); break;
      case 17: has_coding = has_coding || eq_ignore_case(f.name, "transfer-encoding"); break;
      default: break;
    }
  }
  // Two Host fields leave a request's authority to whichever one a reader takes.
  if (second_host) return HttpError(400, "Multiple Host headers");
  if (HttpResult<void> url = url_into(*parsed.method, parsed.target, host, req.url); !url) return std::move(url).error();
  std::optional<Method> method = parse_method(*parsed.method);
  if (!method) return err500("Invalid HTTP method");
  req.method = *method;

  HeadFacts out{BodyFraming{}, false, names};
  Headers& headers = req.headers;
  for (const HeadField& f : parsed.fields) {
    // ASCII is valid UTF-8: only other values need the full check.
    if (Headers::is_ascii(f.value)) {
      headers.append(f.name, f.value);
    } else {
      if (internal::utf8_error_at(f.value)) return HttpError::from_cause(500, internal::utf8_error(f.value));
      VESK_LOG_WARN(kTarget, "got non ascii header: {} -- {}, String slice should be valid ASCII", f.name, f.value);
      headers.append(f.name, percent_encode_all(f.value));
    }
  }

  std::optional<uint64_t> content_length;
  if (const std::vector<std::string>* cl = has_length ? headers.get_all("content-length") : nullptr) {
    auto v = internal::content_length_of(*cl);
    if (!v) return HttpError::from_cause(400, std::move(v).error());
    content_length = *v;
  }
  if (content_length && has_coding) return HttpError(400, "Unexpected Content-Length header");

  const std::string* expect = has_expect ? headers.first("expect") : nullptr;
  out.wants_continue = expect && *expect == "100-continue";
  const std::string* te = has_coding ? headers.first("transfer-encoding") : nullptr;
  if (te && eq_ignore_case(*te, "chunked")) {
    out.framing.kind = BodyFraming::Kind::Chunked;
  } else if (content_length) {
    out.framing = {BodyFraming::Kind::Fixed, *content_length};
  }
  return out;
}

}  // namespace

namespace {

// The body of a decoded request, read through the connection's buffer.
void attach_body(Decoded& out, const HeadFacts& facts, const std::shared_ptr<AsyncStream>& conn,
                 const std::shared_ptr<BufReader>& reader) {
  Request& req = out.request;
  out.names = facts.names;
  const BodyFraming framing = facts.framing;
  if (framing.kind == BodyFraming::Kind::NoBody) return;
  std::shared_ptr<AsyncStream> continue_conn = facts.wants_continue ? conn : nullptr;

  if (framing.kind == BodyFraming::Kind::Chunked) {
    req.trailers = std::make_shared<TrailerSlot>();
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<ChunkedDecoder>(reader, req.trailers);
    req.body = Body::from_reader(std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, continue_conn)),
                                 std::nullopt);
    out.body_reader = BodyReader(BodyReader::Kind::Chunked, std::move(shared));
  } else if (framing.kind == BodyFraming::Kind::Fixed) {
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<LimitedReader>(reader, framing.len);
    req.body = Body::from_reader(std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, continue_conn)),
                                 framing.len);
    out.body_reader = BodyReader(BodyReader::Kind::Fixed, std::move(shared));
  }
}

// A complete head decoded into `out`, a request made where it stays; the head's bytes are
// taken from the read buffer once parsed (`consume`, when the head lies in that buffer), before
// the body is set to read on from there.
void decode_head(std::string_view head, size_t consume, const std::shared_ptr<AsyncStream>& conn,
                 const std::shared_ptr<BufReader>& reader, std::optional<HttpResult<std::optional<Decoded>>>& out) {
  Decoded& d = out.emplace(std::in_place).value().emplace();
  HttpResult<HeadFacts> facts = head_into(head, d.request);
  if (consume) reader->consume(consume);
  if (!facts) {
    out.emplace(std::move(facts).error());
    return;
  }
  attach_body(d, *facts, conn, reader);
}

}  // namespace

std::optional<HttpResult<std::optional<Decoded>>> decode_buffered(const std::shared_ptr<AsyncStream>& conn,
                                                                  const std::shared_ptr<BufReader>& reader) {
  // Built where the caller receives it: one return object on every path.
  std::optional<HttpResult<std::optional<Decoded>>> out;
  ByteSpan buffered = reader->buffered_bytes();
  if (buffered.empty()) return out;
  // A head that arrived whole (the usual case) is parsed where it lies in the read buffer; one
  // in pieces is gathered line by line by decode. Both follow the same rules.
  std::string_view window(reinterpret_cast<const char*>(buffered.data()), buffered.size());
  HeadScan scan = scan_head(window, true);
  if (scan.status == HeadScan::Status::TooLong) {
    out.emplace(err500("Head byte length should be less than 8kb"));
    return out;
  }
  if (scan.status != HeadScan::Status::Complete) return out;
  decode_head(window.substr(0, scan.len), scan.len, conn, reader, out);
  return out;
}

Task<HttpResult<std::optional<Decoded>>> decode(std::shared_ptr<AsyncStream> conn,
                                                std::shared_ptr<BufReader> reader) {
  if (!reader) reader = std::make_shared<BufReader>(std::make_unique<StreamReadHandle>(conn));
  auto first = co_await reader->fill_buf();
  if (!first) co_return HttpError::from_cause(500, std::move(first).error());
  if (first->empty()) co_return std::optional<Decoded>{};
  if (auto whole = decode_buffered(conn, reader)) co_return std::move(*whole);
  Bytes head;
  for (;;) {
    auto n = co_await reader->read_until('\n', head, kMaxHeadBytes);
    if (!n) co_return HttpError::from_cause(500, std::move(n).error());
    if (*n == 0) co_return std::optional<Decoded>{};
    if (head.size() >= kMaxHeadBytes) co_return err500("Head byte length should be less than 8kb");
    if (head_ends(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), true)) break;
  }
  std::optional<HttpResult<std::optional<Decoded>>> out;
  decode_head(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), 0, conn, reader, out);
  co_return std::move(*out);
}

}  // namespace vesk_async_h1::server
