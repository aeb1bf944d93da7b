// One TCP listening address feeding one HttpServer: binds, runs an accept loop as a task of
// its own and serves each connection in a further task over HTTP/1.1. Every request gets the
// header "vesk-remote-device" set to the peer's IP address before routing.
//
//   HttpTcpListener l(*SocketAddr::parse("127.0.0.1:0"), server);
//   VESK_CO_TRY(co_await l.start());
//   uint16_t port = l.local_addr().port();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/interface/http_server.h"

namespace vesk_util {

struct HttpListenerOptions {
  // Connections held at once. At the cap a new client is admitted by closing, first, one only
  // draining before its close, then a slow body (below), then the connection waiting longest:
  // idle (no byte of a request head yet, or kept alive between requests) or with a head still
  // unfinished, by when it turned idle or its head began; while every held connection is inside
  // a request, new clients wait in the backlog.
  size_t max_connections = 1024;
  // Connections one peer address may hold; 0: no share. A peer at its share is admitted by
  // closing one of its own (as at the cap), and refused when all of its own are inside requests.
  size_t max_per_peer = 0;
  // Once more than half the slots are held, a head begun longer ago than this is closed when the
  // next client arrives; nullopt: only the server's head time-out bounds a head.
  std::optional<std::chrono::steady_clock::duration> slow_head_limit = std::chrono::seconds(10);
  // A request body awaited from its client is slow once, `body_grace` after it began, fewer
  // than `min_body_rate` bytes a second (counted from the end of the grace) have arrived. Once
  // more than half the slots are held, slow bodies are closed when the next client arrives, as
  // slow heads are; 0: no rate rule.
  uint64_t min_body_rate = 1024;
  std::chrono::steady_clock::duration body_grace = std::chrono::milliseconds(500);
};

class HttpTcpListener {
 public:
  HttpTcpListener(vesk_base::SocketAddr listen, HttpServer server, HttpListenerOptions options = {});

  // Binds and starts the accept loop; a second start is fatal.
  Task<vesk_base::ZarvyResult<void>> start();
  // The configured address, and after start the bound one (port 0 replaced).
  vesk_base::SocketAddr local_addr() const;
  // Connection tasks still running (those being closed included).
  size_t active_connections() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_util
