#include "vesk_async_h1/server/decode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <initializer_list>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/io/buf_reader.h"
#include "vesk_async_h1/io/limited_reader.h"

namespace vesk_async_h1::server {

namespace {

constexpr char kTarget[] = "vesk_async_h1::server::decode";
constexpr size_t kMaxHeaders = 128;
constexpr size_t kFewHeaders = 16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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
    co_return co_await shared_->reader->read(buf);
  }

 private:
  std::shared_ptr<SharedBodyReader> shared_;
  std::shared_ptr<AsyncStream> continue_conn_;
};

HttpError err500(std::string msg) { return HttpError(500, std::move(msg)); }

// The URL of the pieces written one after another; a usual one is joined on the stack.
ZarvyResult<Url> parse_joined(std::initializer_list<std::string_view> pieces) {
  size_t len = 0;
  for (std::string_view p : pieces) len += p.size();
  std::array<char, 512> small;
  std::string large;
  char* out = small.data();
  if (len > small.size()) {
    large.resize(len);
    out = large.data();
  }
  size_t at = 0;
  for (std::string_view p : pieces) {
    std::memcpy(out + at, p.data(), p.size());
    at += p.size();
  }
  return Url::parse(std::string_view(out, len));
}

}  // namespace

Task<ZarvyResult<size_t>> BodyReader::read(MutByteSpan buf) {
  if (!shared_) co_return size_t{0};
  auto guard = co_await shared_->mutex.lock();
  co_return co_await shared_->reader->read(buf);
}

HttpResult<Url> url_from_request_head(std::string_view method, std::optional<std::string_view> target,
                                      std::optional<std::string_view> host) {
  if (!target) return err500("No uri found");
  if (!host) return err500("Mandatory Host header missing");
  if (!Headers::is_ascii(*host) && internal::utf8_error_at(*host))
    return HttpError::from_cause(500, internal::utf8_error(*host));
  std::string_view t = *target;
  auto to_result = [](ZarvyResult<Url> url) -> HttpResult<Url> {
    if (!url) return HttpError::from_cause(500, std::move(url).error());
    return std::move(url).value();
  };
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") return to_result(Url::parse(t));
  if (!t.empty() && t[0] == '/') {
    // The Host value names the authority only: one holding a path, query or user part would
    // move the request to another path than its request line names ("Host: a/admin").
    if (std::any_of(host->begin(), host->end(), [](char c) { return c == '/' || c == '?' || c == '#' || c == '@'; }))
      return HttpError::from_cause(500, ZarvyError(ZarvyErrorCode::UrlError, "invalid domain character"));
    return to_result(parse_joined({"http://", *host, t}));
  }
  if (eq_ignore_case(method, "connect")) return to_result(parse_joined({"http://", t, "/"}));
  return err500("unexpected uri format");
}

namespace {

HttpResult<RequestFromHead> from_parsed(const RequestHead& parsed, const ParseResult& pr);

// A head with more fields than the few slots, parsed again with every slot; out of line, so
// that the usual head's frame holds no room for them.
[[gnu::noinline]] HttpResult<RequestFromHead> request_from_long_head(std::string_view head) {
  std::array<HeadField, kMaxHeaders> slots;
  RequestHead parsed;
  ParseResult pr = parse_request(head, slots, parsed);
  return from_parsed(parsed, pr);
}

}  // namespace

HttpResult<RequestFromHead> request_from_head(std::string_view head) {
  // Slots for a usual head's few fields, left unset until the parser writes them: setting up
  // even these would cost a good part of the parse.
  alignas(HeadField) std::byte storage[sizeof(HeadField) * kFewHeaders];
  std::span<HeadField> few(std::launder(reinterpret_cast<HeadField*>(storage)), kFewHeaders);
  RequestHead parsed;
  ParseResult pr = parse_request(head, few, parsed);
  if (pr.status == ParseStatus::Error && pr.error == kTooManyHeaders) return request_from_long_head(head);
  return from_parsed(parsed, pr);
}

namespace {

HttpResult<RequestFromHead> from_parsed(const RequestHead& parsed, const ParseResult& pr) {
  if (pr.status == ParseStatus::Error) return err500(std::string(pr.error));
  if (pr.status == ParseStatus::Partial) return err500("Malformed HTTP head");
  if (!parsed.method) return err500("No method found");
  if (!parsed.minor_version) return err500("No version found");
  if (*parsed.minor_version != 1) return err500("Unsupported HTTP version 1." + std::to_string(*parsed.minor_version));

  std::optional<std::string_view> host;
  for (const HeadField& f : parsed.fields) {
    if (eq_ignore_case(f.name, "host")) {
      host = f.value;
      break;
    }
  }
  HttpResult<Url> url = url_from_request_head(*parsed.method, parsed.target, host);
  if (!url) return std::move(url).error();
  std::optional<Method> method = parse_method(*parsed.method);
  if (!method) return err500("Invalid HTTP method");

  RequestFromHead out{Request(*method, std::move(url).value()), BodyFraming{}, false};
  Headers& headers = out.request.headers;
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
  if (const std::string* cl = headers.last("content-length")) {
    auto v = internal::parse_u64(internal::trim_ascii_ws(*cl));
    if (!v) return HttpError::from_cause(400, std::move(v).error());
    content_length = *v;
  }
  if (content_length && headers.contains("transfer-encoding")) return HttpError(400, "Unexpected Content-Length header");

  const std::string* expect = headers.first("expect");
  out.wants_continue = expect && *expect == "100-continue";
  const std::string* te = headers.first("transfer-encoding");
  if (te && eq_ignore_case(*te, "chunked")) {
    out.framing.kind = BodyFraming::Kind::Chunked;
  } else if (content_length) {
    out.framing = {BodyFraming::Kind::Fixed, *content_length};
  }
  return out;
}

}  // namespace

namespace {

// The request of a decoded head, with its body read through the connection's buffer.
HttpResult<std::optional<Decoded>> with_body(HttpResult<RequestFromHead>&& from_head, const std::shared_ptr<AsyncStream>& conn,
                                             const std::shared_ptr<BufReader>& reader) {
  if (!from_head) return std::move(from_head).error();
  std::optional<Decoded> out;
  out.emplace(Decoded{std::move(from_head->request), BodyReader{}});
  Request& req = out->request;
  const BodyFraming framing = from_head->framing;
  std::shared_ptr<AsyncStream> continue_conn = from_head->wants_continue ? conn : nullptr;

  if (framing.kind == BodyFraming::Kind::Chunked) {
    req.trailers = std::make_shared<TrailerSlot>();
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<ChunkedDecoder>(reader, req.trailers);
    req.body = Body::from_reader(std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, continue_conn)),
                                 std::nullopt);
    out->body_reader = BodyReader(BodyReader::Kind::Chunked, std::move(shared));
  } else if (framing.kind == BodyFraming::Kind::Fixed) {
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<LimitedReader>(reader, framing.len);
    req.body = Body::from_reader(std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, continue_conn)),
                                 framing.len);
    out->body_reader = BodyReader(BodyReader::Kind::Fixed, std::move(shared));
  }
  return out;
}

}  // namespace

std::optional<HttpResult<std::optional<Decoded>>> decode_buffered(const std::shared_ptr<AsyncStream>& conn,
                                                                  const std::shared_ptr<BufReader>& reader) {
  ByteSpan buffered = reader->buffered_bytes();
  if (buffered.empty()) return std::nullopt;
  // A head that arrived whole (the usual case) is parsed where it lies in the read buffer; one
  // in pieces is gathered line by line by decode. Both follow the same rules.
  std::string_view window(reinterpret_cast<const char*>(buffered.data()), buffered.size());
  HeadScan scan = scan_head(window, false);
  if (scan.status == HeadScan::Status::TooLong) return err500("Head byte length should be less than 8kb");
  if (scan.status != HeadScan::Status::Complete) return std::nullopt;
  HttpResult<RequestFromHead> from_head = request_from_head(window.substr(0, scan.len));
  reader->consume(scan.len);
  return with_body(std::move(from_head), conn, reader);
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
    if (head_ends(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), false)) break;
  }
  co_return with_body(request_from_head(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())),
                      conn, reader);
}

}  // namespace vesk_async_h1::server
