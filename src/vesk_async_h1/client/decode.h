// Reading one response head on the client side and setting up its body on the stream.
#pragma once

#include <memory>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/head_scan.h"
#include "vesk_async_h1/http/message.h"

namespace vesk_async_h1::client {

// Reads and checks the head; the response's body reads on from the stream. The stream is shut
// down when it is released, unless the response was read to its end with nothing after it, so
// that a pool never lends out a stream with a stale answer on it.
Task<HttpResult<Response>> decode(std::shared_ptr<AsyncStream> stream);

// The pure half of decode: a complete head (up to and including its final empty line) parsed,
// checked and turned into a response without its body, with the body's framing.
struct ResponseFromHead {
  Response response;
  BodyFraming framing;
};
HttpResult<ResponseFromHead> response_from_head(std::string_view head);

}  // namespace vesk_async_h1::client
