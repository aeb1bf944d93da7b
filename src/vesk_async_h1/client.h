// The client side: one request and response exchange over a stream the caller connected.
//
//   VESK_CO_TRY(auto stream, co_await connect_tcp("10.0.0.5", 8080));
//   Request req(Method::Get, *Url::parse("http://10.0.0.5:8080/chunk"));
//   auto res = co_await client::connect(stream, std::move(req));
//   if (res) { auto body = co_await res->body.read_all(1 << 20); }
//
// The stream goes back for reuse (its holder keeps it) only when the answer was read to its
// end; otherwise, after a time-out or a failure, it is shut down when released.
#pragma once

#include <chrono>
#include <memory>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/message.h"

namespace vesk_async_h1::client {

// Writes the whole request and flushes, then reads the response head; the body is left on
// the stream for the caller.
Task<HttpResult<Response>> connect(std::shared_ptr<AsyncStream> stream, Request request);

}  // namespace vesk_async_h1::client

namespace vesk_async_h1 {

// `client::connect` under a deadline covering the request and the response head. When it
// passes, the exchange is dropped (its stream shut down) and the result is status 504,
// "http request timeout! dur=<duration>", logged at error level.
Task<HttpResult<Response>> connect_timeout(std::shared_ptr<AsyncStream> stream, Request request,
                                           std::chrono::steady_clock::duration dur);

// "30s", "1s 500ms", "250ms".
std::string format_duration(std::chrono::steady_clock::duration d);

}  // namespace vesk_async_h1
