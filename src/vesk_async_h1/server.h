// The server side of a connection: requests are read one after another, each given to the
// handler, answered, and its unread body discarded, until the connection is to close.
//
//   co_await accept_with_opts(conn, [](Request req) -> Task<Response> {
//     co_return Response(200);
//   }, server::ServerOptions{});
#pragma once

#include <functional>
#include <memory>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/server/decode.h"

namespace vesk_async_h1 {

using server::ServerOptions;

// Takes the request and answers it; failures are answers too.
using RequestHandler = std::function<Task<Response>(Request)>;

enum class ConnectionDisposition : uint8_t { Close, KeepAlive };

// One connection's server. Lives while its connection is served.
class Server {
 public:
  Server(std::shared_ptr<AsyncStream> conn, RequestHandler handler, ServerOptions options)
      : connection_(std::move(conn)), handler_(std::move(handler)), options_(options) {}
  // Serves one request. A client that ends the connection or stays silent before a complete
  // head gives Close; a head that cannot be decoded gives its error and no answer.
  Task<HttpResult<ConnectionDisposition>> accept_one();

 private:
  std::shared_ptr<AsyncStream> connection_;
  RequestHandler handler_;
  ServerOptions options_;
};

// Serves the connection until a request asks to close; the first failure ends it.
Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options);

}  // namespace vesk_async_h1
