#include "vesk_async_h1/server/decode.h"

#include <array>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/io/buf_reader.h"
#include "vesk_async_h1/io/limited_reader.h"

namespace vesk_async_h1::server {

namespace {

constexpr char kTarget[] = "vesk_async_h1::server::decode";
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxHeaders = 128;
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
  if (internal::utf8_error_at(*host)) return HttpError::from_cause(500, internal::utf8_error(*host));
  std::string_view t = *target;
  std::string text;
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
    text = std::string(t);
  } else if (!t.empty() && t[0] == '/') {
    text = "http://" + std::string(*host) + std::string(t);
  } else if (eq_ignore_case(method, "connect")) {
    text = "http://" + std::string(t) + "/";
  } else {
    return err500("unexpected uri format");
  }
  auto url = Url::parse(text);
  if (!url) return HttpError::from_cause(500, std::move(url).error());
  return std::move(url).value();
}

Task<HttpResult<std::optional<Decoded>>> decode(std::shared_ptr<AsyncStream> conn,
                                                std::shared_ptr<BufReader> reader) {
  if (!reader) reader = std::make_shared<BufReader>(std::make_unique<StreamReadHandle>(conn));
  Bytes head;
  for (;;) {
    auto n = co_await reader->read_until('\n', head, kMaxHead);
    if (!n) co_return HttpError::from_cause(500, std::move(n).error());
    if (*n == 0) co_return std::optional<Decoded>{};
    if (head.size() >= kMaxHead) co_return err500("Head byte length should be less than 8kb");
    size_t s = head.size();
    if (s >= 4 && head[s - 4] == '\r' && head[s - 3] == '\n' && head[s - 2] == '\r' && head[s - 1] == '\n') break;
  }

  std::array<HeadField, kMaxHeaders> slots;
  RequestHead parsed;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  ParseResult pr = parse_request(text, slots, parsed);
  if (pr.status == ParseStatus::Error) co_return err500(std::string(pr.error));
  if (pr.status == ParseStatus::Partial) co_return err500("Malformed HTTP head");
  if (!parsed.method) co_return err500("No method found");
  if (!parsed.minor_version) co_return err500("No version found");
  if (*parsed.minor_version != 1)
    co_return err500("Unsupported HTTP version 1." + std::to_string(*parsed.minor_version));

  std::optional<std::string_view> host;
  for (const HeadField& f : parsed.fields) {
    if (eq_ignore_case(f.name, "host")) {
      host = f.value;
      break;
    }
  }
  HttpResult<Url> url = url_from_request_head(*parsed.method, parsed.target, host);
  if (!url) co_return std::move(url).error();
  std::optional<Method> method = parse_method(*parsed.method);
  if (!method) co_return err500("Invalid HTTP method");

  Headers headers;
  for (const HeadField& f : parsed.fields) {
    if (internal::utf8_error_at(f.value)) co_return HttpError::from_cause(500, internal::utf8_error(f.value));
    if (Headers::is_ascii(f.value)) {
      headers.append(f.name, std::string(f.value));
    } else {
      VESK_LOG_WARN(kTarget, "got non ascii header: {} -- {}, String slice should be valid ASCII", f.name, f.value);
      headers.append(f.name, percent_encode_all(f.value));
    }
  }

  std::optional<Decoded> out;
  out.emplace(Decoded{Request(*method, std::move(url).value()), BodyReader{}});
  Request& req = out->request;
  req.headers = std::move(headers);

  std::optional<uint64_t> content_length;
  if (const std::string* cl = req.headers.last("content-length")) {
    auto v = internal::parse_u64(internal::trim_ascii_ws(*cl));
    if (!v) co_return HttpError::from_cause(400, std::move(v).error());
    content_length = *v;
  }
  if (content_length && req.headers.contains("transfer-encoding"))
    co_return HttpError(400, "Unexpected Content-Length header");

  const std::string* expect = req.headers.first("expect");
  bool wants_continue = expect && *expect == "100-continue";
  const std::string* te = req.headers.first("transfer-encoding");

  if (te && eq_ignore_case(*te, "chunked")) {
    req.trailers = std::make_shared<TrailerSlot>();
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<ChunkedDecoder>(std::move(reader), req.trailers);
    req.body = Body::from_reader(
        std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, wants_continue ? conn : nullptr)),
        std::nullopt);
    out->body_reader = BodyReader(BodyReader::Kind::Chunked, std::move(shared));
  } else if (content_length) {
    auto shared = std::make_shared<SharedBodyReader>();
    shared->reader = std::make_unique<LimitedReader>(std::move(reader), *content_length);
    req.body = Body::from_reader(
        std::make_unique<BufReader>(std::make_unique<ReadNotifier>(shared, wants_continue ? conn : nullptr)),
        content_length);
    out->body_reader = BodyReader(BodyReader::Kind::Fixed, std::move(shared));
  }
  co_return out;
}

}  // namespace vesk_async_h1::server
