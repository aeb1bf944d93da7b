// Building and sending one chunk command ("get_chunk", "set_chunk"): a POST of the encoded
// record to the end point joined with the command, its answer head read under a time limit and
// judged by its status.
//
//   VESK_TRY(Request req, create_post_request("http:127.0.0.1:1310", "get_chunk", get_req));
//   VESK_CO_TRY(Response res, co_await process_req(stream, std::move(req), std::chrono::seconds(30)));
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "vesk_async_h1/http/message.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_chunk_client/chunk_client_context.h"

namespace vesk_chunk_client {

using vesk_async_h1::Request;
using vesk_async_h1::Response;
using vesk_runtime::Task;

// The POST of `body` (application/octet-stream, its length declared) to end_point + "/" + cmd.
ZarvyResult<Request> create_post_request_bytes(std::string_view end_point, std::string_view cmd, vesk_base::Bytes body);

// The POST of one command with `req` encoded as its body; an encoding failure makes no request.
template <class T>
ZarvyResult<Request> create_post_request(std::string_view end_point, std::string_view cmd, const T& req) {
  VESK_TRY(vesk_base::Bytes body, vesk_base::to_vec(req));
  return create_post_request_bytes(end_point, cmd, std::move(body));
}

// Sends `request` over `stream` and reads the answer's head within `head_timeout`, leaving its
// body on the stream. A failed exchange (the time-out's 504 included) fails HttpError
// "http_error: <text>"; a status other than 2xx fails HttpError "http status code: <status>".
Task<ZarvyResult<Response>> process_req(std::shared_ptr<vesk_async_h1::AsyncStream> stream, Request request,
                                        std::chrono::steady_clock::duration head_timeout);

}  // namespace vesk_chunk_client
