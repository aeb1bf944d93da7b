/*
 * Turns an end point, a command and encoded bytes into a POST, and sends such a request over a
 * stream, sorting the outcome into a response or an error. The steps share no state: the first
 * fails before any traffic, when the joined text does not parse or names no host, and the second
 * tells a failed exchange from an answer with an unwelcome status.
 */
#include "vesk_chunk_client/chunk_request.h"

#include <string>

#include "vesk_async_h1/client.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/zarvy_error.h"

namespace vesk_chunk_client {
namespace {
constexpr std::string_view kTarget = "vesk_chunk_client::chunk_request";
}  // namespace

ZarvyResult<Request> create_post_request_bytes(std::string_view end_point, std::string_view cmd,
                                               vesk_base::Bytes body) {
  std::string text(end_point);
  text += '/';
  text += cmd;
  VESK_TRY(vesk_async_h1::Url url, parse_address(text));
  if (!url.has_host() || url.host().empty()) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "chunk request url without host: " + text);
  }
  Request req(vesk_async_h1::Method::Post, std::move(url));
  req.headers.insert("content-type", "application/octet-stream");
  req.set_body(vesk_async_h1::Body::from_bytes(std::move(body)));
  return req;
}

Task<ZarvyResult<Response>> process_req(std::shared_ptr<vesk_async_h1::AsyncStream> stream, Request request,
                                        std::chrono::steady_clock::duration head_timeout) {
  auto res = co_await vesk_async_h1::connect_timeout(std::move(stream), std::move(request), head_timeout);
  if (!res) {
    VESK_LOG_ERROR(kTarget, "read resp from stream error: {}", res.error().to_string());
    co_return vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::HttpError, res.error().message());
  }
  if (res->status < 200 || res->status > 299) {
    VESK_LOG_WARN(kTarget, "resp status: {}", res->status);
    // Copied now, because the move below takes the response out of `res`.
    const uint16_t status = res->status;
    {
      Response dropped = std::move(res).value();  // its connection goes before the error does
    }
    co_return vesk_base::error_from_http_status(status);
  }
  co_return std::move(res).value();
}

}  // namespace vesk_chunk_client
