// Loopback helpers for networked tests: a server of this codec on a free port of 127.0.0.1,
// a plain blocking socket client, and a real nginx started on a temporary configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk_async_h1/server.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_async_h1::testing {

// Serves every accepted connection with accept_with_opts until destroyed.
class LoopbackServer {
 public:
  LoopbackServer(RequestHandler handler, ServerOptions options = {});
  ~LoopbackServer();
  uint16_t port() const { return port_; }
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A blocking client socket with a receive time-out.
class RawClient {
 public:
  // To 127.0.0.1, from `from` (an address of 127.0.0.0/8) when given.
  explicit RawClient(uint16_t port, int recv_timeout_ms = 5000, const char* from = nullptr);
  ~RawClient();
  void send(const std::string& bytes);
  // Reads until `n` bytes arrived, the peer closed, or the time-out; gives what arrived.
  std::string recv_at_least(size_t n);
  // Reads until the peer closes (or the time-out); true when it closed.
  bool wait_closed(std::string* rest = nullptr);
  int fd() const { return fd_.get(); }

 private:
  vesk_base::UniqueFd fd_;
};

struct NginxOptions {
  int workers = 1;  // one runs without a master process
  int worker_connections = 256;
  std::string cpus;  // a taskset list the server is pinned to, e.g. "3"; empty: not pinned
};

// nginx on a free loopback port, serving `root` and answering GET /hello with "hello" from
// memory; TLS on a second port when a certificate and key are given.
class Nginx {
 public:
  explicit Nginx(const std::string& root, const std::string& cert = {}, const std::string& key = {},
                 const NginxOptions& options = {});
  ~Nginx();
  bool ok() const { return pid_ > 0; }
  // The server process: with one worker, the worker itself.
  int pid() const { return pid_; }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }

 private:
  std::string dir_;
  int pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

// A socket bound to a free port of 127.0.0.1, listening when `backlog` > 0; its port in `port`.
vesk_base::UniqueFd bind_loopback(uint16_t& port, int backlog = 0);
uint16_t free_port();
std::string make_temp_dir();
// Runs a shell command; gives its exit status.
int shell(const std::string& cmd);

}  // namespace vesk_async_h1::testing
