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

namespace internal {
class HeadDeadline;
}  // namespace internal

// One connection's server. Lives while its connection is served; accept_one is called from
// one task at a time.
class Server {
 public:
  Server(std::shared_ptr<AsyncStream> conn, RequestHandler handler, ServerOptions options)
      : connection_(std::move(conn)),
        reader_(std::make_shared<BufReader>(std::make_unique<StreamReadHandle>(connection_))),
        handler_(std::move(handler)),
        options_(options) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serves one request. A client that ends the connection or stays silent before a complete
  // head gives Close; a head that cannot be decoded gives its error and no answer.
  Task<HttpResult<ConnectionDisposition>> accept_one();

 private:
  std::shared_ptr<AsyncStream> connection_;
  std::shared_ptr<BufReader> reader_;
  RequestHandler handler_;
  ServerOptions options_;
  // The head time-out: one timer for the connection's life, made at the first head read.
  std::shared_ptr<internal::HeadDeadline> deadline_;
};

// Serves the connection until a request asks to close; the first failure ends it.
Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options);

}  // namespace vesk_async_h1
