// A chunk service double on a free port of 127.0.0.1: it reads each request whole (head and a
// content-length body) exactly as it arrived, records its bytes, and answers with what the test
// scripted; one request per connection, as the chunk services are asked.
//
//   ChunkServiceDouble svc([](const std::string& request) { return Reply{ChunkServiceDouble::answer(404, "")}; });
//   ... svc.port() ...
//   svc.requests();   // the raw bytes of each request received
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_base/base/unique_fd.h"

namespace vesk_chunk_client::testing {

class ChunkServiceDouble {
 public:
  // What to send for a request; with `hold` the connection then stays open (a stalled or a
  // silent service, when `bytes` is empty) until the double is destroyed.
  struct Reply {
    std::string bytes;
    bool hold = false;
    // Then `repeat` sent `repeat_count` times: a large answer that the double never holds.
    std::string repeat = {};
    uint64_t repeat_count = 0;
  };
  using Answer = std::function<Reply(const std::string& request)>;

  explicit ChunkServiceDouble(Answer answer);
  // Listening on `ip`:`port` (an address of 127.0.0.0/8, where a service's fixed port is free);
  // throws when it cannot bind.
  ChunkServiceDouble(Answer answer, const std::string& ip, uint16_t port);
  ~ChunkServiceDouble();
  ChunkServiceDouble(const ChunkServiceDouble&) = delete;
  ChunkServiceDouble& operator=(const ChunkServiceDouble&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

  // "HTTP/1.1 <status> X\r\ncontent-length: <n>\r\n\r\n<body>"
  static std::string answer(int status, const std::string& body);

 private:
  void run();

  Answer answer_;
  vesk_base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<vesk_base::UniqueFd> held_;  // silent connections, closed at the end
  std::thread thread_;
};

}  // namespace vesk_chunk_client::testing
