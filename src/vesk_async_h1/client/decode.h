// Reading one response head on the client side and setting up its body on the stream.
#pragma once

#include <memory>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/message.h"

namespace vesk_async_h1::client {

// Reads and checks the head; the response's body reads on from the stream. The stream is shut
// down when it is released, unless the response was read to its end with nothing after it, so
// that a pool never lends out a stream with a stale answer on it.
Task<HttpResult<Response>> decode(std::shared_ptr<AsyncStream> stream);

}  // namespace vesk_async_h1::client
