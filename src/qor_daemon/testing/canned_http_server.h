// A one-shot HTTP server for tests of misbehaving peers: on a loopback port it accepts each
// connection, reads the request head, writes a fixed answer (which may lie about its length)
// and closes. With `silent`, it accepts and never answers.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qor_daemon::testing {

class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string answer, bool silent = false);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> requests() const;

 private:
  void run();

  std::string answer_;
  bool silent_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace qor_daemon::testing
