#include "vesk_async_h1/client/decode.h"

#include <array>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/client/lease.h"
#include "vesk_async_h1/date.h"
#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/io/limited_reader.h"

namespace vesk_async_h1::client {

namespace {

constexpr char kTarget[] = "vesk_async_h1::client::decode";
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxHeaders = 128;

HttpError err500(std::string msg) { return HttpError(500, std::move(msg)); }

// A fixed-length body; the stream may be reused once all of it was read and nothing more.
class FixedBody final : public AsyncRead {
 public:
  FixedBody(std::unique_ptr<BufReader> r, uint64_t len, StreamLease* lease)
      : inner_(std::move(r), len), lease_(lease) {}
  ~FixedBody() override {
    if (inner_.remaining() == 0 && inner_.reader().buffered() == 0) lease_->set_reusable();
  }
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return inner_.read(buf); }

 private:
  LimitedReader inner_;
  StreamLease* lease_;
};

// A chunked body; the stream may be reused once the last chunk and trailers were read.
class ChunkedBody final : public AsyncRead {
 public:
  ChunkedBody(std::unique_ptr<BufReader> r, std::shared_ptr<TrailerSlot> trailers, StreamLease* lease) : lease_(lease) {
    auto dec = std::make_unique<ChunkedDecoder>(std::move(r), std::move(trailers));
    decoder_ = dec.get();
    outer_ = std::make_unique<BufReader>(std::move(dec));
  }
  ~ChunkedBody() override {
    if (decoder_->finished() && decoder_->reader().buffered() == 0 && outer_->buffered() == 0)
      lease_->set_reusable();
  }
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return outer_->read(buf); }

 private:
  std::unique_ptr<BufReader> outer_;
  ChunkedDecoder* decoder_;
  StreamLease* lease_;
};

}  // namespace

Task<HttpResult<Response>> decode(std::shared_ptr<AsyncStream> stream) {
  auto lease_owner = std::make_unique<StreamLease>(std::move(stream));
  StreamLease* lease = lease_owner.get();
  auto reader = std::make_unique<BufReader>(std::move(lease_owner));
  Bytes head;
  for (;;) {
    auto n = co_await reader->read_until('\n', head, kMaxHead);
    if (!n) co_return HttpError::from_cause(500, std::move(n).error());
    if (*n == 0) co_return err500(head.empty() ? "connection closed" : "empty response");
    if (head.size() >= kMaxHead) co_return err500("Head byte length should be less than 8kb");
    size_t s = head.size();
    if (s >= 2 && head[s - 2] == '\n' && head[s - 1] == '\n') break;
    if (s >= 4 && head[s - 4] == '\r' && head[s - 3] == '\n' && head[s - 2] == '\r' && head[s - 1] == '\n') break;
  }

  std::array<HeadField, kMaxHeaders> slots;
  ResponseHead parsed;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  ParseResult pr = parse_response(text, slots, parsed);
  if (pr.status == ParseStatus::Error) co_return err500(std::string(pr.error));
  if (pr.status == ParseStatus::Partial) co_return err500("Malformed HTTP head");
  if (!parsed.code) co_return err500("No status code found");
  if (!parsed.minor_version) co_return err500("No version found");
  if (*parsed.minor_version != 1) co_return err500("Unsupported HTTP version");
  if (!is_known_status(*parsed.code)) co_return err500("Invalid status code");

  Response res(*parsed.code);
  for (const HeadField& f : parsed.fields) {
    if (internal::utf8_error_at(f.value)) co_return HttpError::from_cause(500, internal::utf8_error(f.value));
    if (Headers::is_ascii(f.value)) {
      res.headers.append(f.name, std::string(f.value));
    } else {
      VESK_LOG_WARN(kTarget, "got non ascii header: {} -- {}, String slice should be valid ASCII", f.name, f.value);
      res.headers.append(f.name, percent_encode_all(f.value));
    }
  }
  if (!res.headers.contains("date")) res.headers.insert("date", fmt_http_date(std::chrono::system_clock::now()));

  const std::string* cl = res.headers.last("content-length");
  const std::string* te = res.headers.last("transfer-encoding");
  if (cl && te) co_return err500("Unexpected Content-Length header");
  if (cl) {
    auto len = internal::parse_u64(*cl);
    if (!len) co_return HttpError::from_cause(500, std::move(len).error());
    res.body = Body::from_reader(std::make_unique<FixedBody>(std::move(reader), *len, lease), *len);
  } else if (te && *te == "chunked") {
    res.trailers = std::make_shared<TrailerSlot>();
    res.body = Body::from_reader(std::make_unique<ChunkedBody>(std::move(reader), res.trailers, lease), std::nullopt);
  } else {
    // No body. Only a 204 or 304 answer is known to end here; anything else (an interim
    // answer, a body we cannot frame) leaves bytes on the stream, so it is not reused.
    bool ends_here = !te && (res.status == 204 || res.status == 304);
    if (ends_here && reader->buffered() == 0) lease->set_reusable();
    reader.reset();
  }
  if (cl || (te && *te == "chunked")) {
    if (!res.headers.contains("content-type")) res.headers.insert("content-type", "application/octet-stream");
  }
  co_return res;
}

}  // namespace vesk_async_h1::client
