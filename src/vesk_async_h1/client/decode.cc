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

// A body that runs to the end of the connection; the stream is never reused after it.
class UntilCloseBody final : public AsyncRead {
 public:
  explicit UntilCloseBody(std::unique_ptr<BufReader> r) : inner_(std::move(r)) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return inner_->read(buf); }

 private:
  std::unique_ptr<BufReader> inner_;
};

}  // namespace

HttpResult<ResponseFromHead> response_from_head(std::string_view head) {
  std::array<HeadField, kMaxHeaders> slots;
  ResponseHead parsed;
  ParseResult pr = parse_response(head, slots, parsed);
  if (pr.status == ParseStatus::Error) return err500(std::string(pr.error));
  if (pr.status == ParseStatus::Partial) return err500("Malformed HTTP head");
  if (!parsed.code) return err500("No status code found");
  if (!parsed.minor_version) return err500("No version found");
  if (*parsed.minor_version != 1) return err500("Unsupported HTTP version");
  if (!is_known_status(*parsed.code)) return err500("Invalid status code");

  ResponseFromHead out{Response(*parsed.code), BodyFraming{}};
  Headers& headers = out.response.headers;
  for (const HeadField& f : parsed.fields) {
    if (internal::utf8_error_at(f.value)) return HttpError::from_cause(500, internal::utf8_error(f.value));
    if (Headers::is_ascii(f.value)) {
      headers.append(f.name, std::string(f.value));
    } else {
      VESK_LOG_WARN(kTarget, "got non ascii header: {} -- {}, String slice should be valid ASCII", f.name, f.value);
      headers.append(f.name, percent_encode_all(f.value));
    }
  }
  if (!headers.contains("date")) headers.insert("date", http_date_now());

  const std::vector<std::string>* cl = headers.get_all("content-length");
  const std::string* te = headers.last("transfer-encoding");
  if (cl && te) return err500("Unexpected Content-Length header");
  const uint16_t status = *parsed.code;
  if (cl) {
    auto len = internal::content_length_of(*cl);
    if (!len) return HttpError::from_cause(500, std::move(len).error());
    out.framing = {BodyFraming::Kind::Fixed, *len};
  } else if (te && *te == "chunked") {
    out.framing.kind = BodyFraming::Kind::Chunked;
  } else if (status >= 200 && status != 204 && status != 304) {
    // No length and no chunked coding: the body is what comes until the server closes.
    out.framing.kind = BodyFraming::Kind::UntilClose;
  }
  if (out.framing.kind != BodyFraming::Kind::NoBody && !headers.contains("content-type"))
    headers.insert("content-type", "application/octet-stream");
  return out;
}

Task<HttpResult<Response>> decode(std::shared_ptr<AsyncStream> stream) {
  auto lease_owner = std::make_unique<StreamLease>(std::move(stream));
  StreamLease* lease = lease_owner.get();
  auto reader = std::make_unique<BufReader>(std::move(lease_owner));
  Bytes head;
  for (;;) {
    auto n = co_await reader->read_until('\n', head, kMaxHeadBytes);
    if (!n) co_return HttpError::from_cause(500, std::move(n).error());
    if (*n == 0) co_return err500(head.empty() ? "connection closed" : "empty response");
    if (head.size() >= kMaxHeadBytes) co_return err500("Head byte length should be less than 8kb");
    if (head_ends(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), true)) break;
  }

  HttpResult<ResponseFromHead> from_head =
      response_from_head(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  if (!from_head) co_return std::move(from_head).error();
  Response res = std::move(from_head->response);
  const BodyFraming framing = from_head->framing;
  if (framing.kind == BodyFraming::Kind::Fixed) {
    res.body = Body::from_reader(std::make_unique<FixedBody>(std::move(reader), framing.len, lease), framing.len);
  } else if (framing.kind == BodyFraming::Kind::Chunked) {
    res.trailers = std::make_shared<TrailerSlot>();
    res.body = Body::from_reader(std::make_unique<ChunkedBody>(std::move(reader), res.trailers, lease), std::nullopt);
  } else if (framing.kind == BodyFraming::Kind::UntilClose) {
    res.body = Body::from_reader(std::make_unique<UntilCloseBody>(std::move(reader)), std::nullopt);
  } else {
    // No body. Only a 204 or 304 answer is known to end here; an interim answer leaves bytes
    // on the stream, so it is not reused.
    bool ends_here = !res.headers.contains("transfer-encoding") && (res.status == 204 || res.status == 304);
    if (ends_here && reader->buffered() == 0) lease->set_reusable();
    reader.reset();
  }
  co_return res;
}

}  // namespace vesk_async_h1::client
