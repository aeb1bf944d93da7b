// A tiny HTTP/1.1 server on 127.0.0.1 for the reporter tests: records every request and
// answers each with a fixed status and body.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_base/base/unique_fd.h"

namespace vesk_debug::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

class TestHttpServer {
 public:
  TestHttpServer(uint16_t status, std::string body);
  ~TestHttpServer();

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits up to 10 seconds for `n` requests; returns those received.
  std::vector<RecordedRequest> wait_for(size_t n);

 private:
  void serve();

  vesk_base::UniqueFd listen_fd_;
  uint16_t port_ = 0;
  uint16_t status_;
  std::string body_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vesk_debug::testing
