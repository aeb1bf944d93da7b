// TCP and TLS streams for the codec.
//
//   VESK_CO_TRY(auto s, co_await connect_tcp("127.0.0.1", 8080));
//   TlsConnector tls(TlsOptions{.ca_file = "/tmp/ca.pem"});
//   VESK_CO_TRY(auto t, co_await tls.connect("localhost", 8443));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1 {

// A socket and an acceptor typed on a worker's own context rather than on a type-erased
// executor: what a server accepts for the task on that context. Their operations then carry
// and copy no executor.
using WorkerSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using WorkerAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Wraps a connected socket; no delay is enabled.
std::shared_ptr<AsyncStream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
std::shared_ptr<AsyncStream> make_tcp_stream(WorkerSocket socket);

// Resolves `host` and connects to the first address that answers.
Task<ZarvyResult<std::shared_ptr<AsyncStream>>> connect_tcp(std::string host, uint16_t port);

// A socket connected to `endpoint`, close-on-exec from its creation: a program started while
// it is open (a service's start script) holds none of our connections. Fails ConnectFailed
// with the system's text.
Task<ZarvyResult<boost::asio::ip::tcp::socket>> connect_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

struct TlsOptions {
  // Trusted roots in PEM; the system's default roots when absent.
  std::optional<std::string> ca_file;
};

// TLS client connections: the server's certificate chain and host name are checked.
class TlsConnector {
 public:
  static ZarvyResult<TlsConnector> create(const TlsOptions& options);
  Task<ZarvyResult<std::shared_ptr<AsyncStream>>> connect(std::string host, uint16_t port) const;

 private:
  struct Impl;
  explicit TlsConnector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk_async_h1
