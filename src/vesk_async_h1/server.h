// The server side of a connection: requests are read one after another, each given to the
// handler, answered, and its unread body discarded, until the connection is to close.
//
//   co_await accept_with_opts(conn, [](Request req) -> Task<Response> {
//     co_return Response(200);
//   }, server::ServerOptions{});
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/server/decode.h"

namespace vesk_async_h1 {

using server::ServerOptions;

// Takes the request and answers it; failures are answers too. The request is the handler's to
// take before the call returns: a handler that is a coroutine takes it by value, so that it
// lives in the handler's frame, and one that passes it on moves it along.
using RequestHandler = std::function<Task<Response>(Request&&)>;

enum class ConnectionDisposition : uint8_t { Close, KeepAlive };

namespace internal {
struct ConnectionBlock;
}  // namespace internal

// Told when a connection starts and stops waiting for the first byte of a request head (a new
// connection, or one kept alive between requests), when its head is complete, around each read
// of its body, and when its answer closes it, so that whoever holds many connections can close
// the ones idle longest, the heads that take longest to arrive, the bodies that trickle in and
// the ones only draining before their close. Called from the connection's task.
class IdleWatch : public server::BodyWatch {
 public:
  virtual ~IdleWatch() = default;
  virtual void idle() noexcept = 0;
  // A head began, or the wait ended otherwise. Gives false when the connection was chosen to be
  // closed while it was idle: the server then ends it quietly.
  virtual bool busy() noexcept = 0;
  // The head is read (decoded or not). Gives false when the connection was chosen to be closed
  // while its head was arriving: the server then ends it quietly, unanswered.
  virtual bool head_done() noexcept { return true; }
  // The handler has answered. Gives false when the connection was chosen to be closed while its
  // body was awaited: the server then ends it quietly, unanswered.
  virtual bool held() noexcept { return true; }
  // The answer closes the connection: all that is left is the short drain before the close.
  virtual void closing() noexcept {}
};

// One connection's server. Lives while its connection is served; accept_one is called from
// one task at a time.
class Server {
 public:
  Server(std::shared_ptr<AsyncStream> conn, RequestHandler handler, ServerOptions options,
         IdleWatch* watch = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serves one request. A client that ends the connection or stays silent before a complete
  // head gives Close; a head that cannot be decoded gives its error and no answer.
  Task<HttpResult<ConnectionDisposition>> accept_one();

 private:
  friend Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                                 ServerOptions options, IdleWatch* watch);
  // Where serving a connection stands after a step: a head's bytes are buffered (serve them),
  // the connection is kept or to close, or it failed (the error waits in the block). One byte,
  // so that the serving loop's frame, which every request wakes, holds no result of its own.
  // Wait: no byte of a head yet, the connection counted idle; read, then end_head_wait.
  // WaitReadable: the same, for a connection that holds no buffer yet; wait for something to
  // read, then end_readable_wait.
  enum class Step : uint8_t { Serve, KeepAlive, Close, Failed, Wait, WaitReadable };
  Step fail(HttpError e);
  Step step(HttpResult<ConnectionDisposition>&& r);
  HttpResult<ConnectionDisposition> outcome(Step s);
  // The wait for the first bytes of a head: plain halves around its one read. begin_head
  // gives Serve when a head's bytes are buffered already, Wait or WaitReadable when the caller
  // must wait for them, or what a read that needed no wait came to; end_head_wait takes what
  // the read gave.
  Step begin_head();
  Step end_head_wait(ZarvyResult<size_t> first);
  Step end_readable_wait(ZarvyResult<size_t> ready);
  // Gives the connection its read buffer and reads what is there without a wait: what that
  // came to, or nullopt when there was nothing yet.
  std::optional<Step> read_into_new_buffer();
  Task<Step> serve_head();
  // accept_with_opts' loop over the requests.
  Task<HttpResult<void>> serve_all();
  // Answers without a wait where it can: `done` when answered (or failed), else `rest` holds
  // what the socket did not take; nothing was done when not `tried`.
  struct AtOnce {
    std::optional<HttpResult<ConnectionDisposition>> done;
    Bytes rest;
    bool tried = false;
    bool close = false;
  };
  static AtOnce answer_at_once(AsyncStream& conn, Response& res, Method method, bool close, bool upgrade,
                               const server::BodyReader& body_reader);
  Task<HttpResult<ConnectionDisposition>> write_rest(Bytes rest, bool close);
  // Encodes and writes the answer, then drops what the handler left of the body.
  Task<HttpResult<ConnectionDisposition>> answer(Response& res, Method method, bool close, bool upgrade,
                                                 server::BodyReader& body_reader);
  // Reads what the handler left of the body, within the discard bounds; false when the body
  // went on past them (the connection is then to close).
  Task<ZarvyResult<bool>> discard_rest(server::BodyReader& body);
  // Before a close that may leave bytes of the client's unread: ends our half, then reads and
  // drops what still comes, within the drain bounds.
  Task<void> drain_before_close();

  // Everything a request touches of its connection (the read buffer and its reader, the
  // read deadline, the handler, the stream's handle) lives in one block, so that a connection
  // woken among many others brings few cache lines back. The reader's handle owns the block.
  std::shared_ptr<BufReader> reader_;
  internal::ConnectionBlock* block_;
};

// Serves the connection until a request asks to close; the first failure ends it.
Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options, IdleWatch* watch = nullptr);

}  // namespace vesk_async_h1
