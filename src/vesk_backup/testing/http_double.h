// A raw HTTP/1.1 server on a free port of 127.0.0.1 for the download tests: each request's
// target goes to a handler that gives the exact bytes to answer (head and body as the test
// writes them, so lengths may lie and bodies may end short), optionally sent slowly, without
// end, or followed by silence until the server is released. Every request target is recorded.
//
//   HttpDouble srv([](const std::string& target) { return HttpDouble::ok("hello"); });
//   std::string url = srv.url("/a.zip");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk_backup::testing {

class HttpDouble {
 public:
  struct Reply {
    std::string bytes;      // the whole answer
    size_t slow_after = 0;  // with slow: bytes sent at once, then one byte every 20 ms
    bool slow = false;
    std::string repeat = {};  // after bytes: sent over and over until the client goes or release()
    bool hold = false;   // after bytes: the connection stays open and silent until release()
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit HttpDouble(Handler handler);
  ~HttpDouble();

  uint16_t port() const { return port_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  std::vector<std::string> targets() const;
  // Ends every slow answer (the connection is closed).
  void release() { released_ = true; }

  // 200 with Content-Length; `status` and extra head lines may be changed.
  static Reply ok(const std::string& body, int status = 200, const std::string& extra_head = {});
  // A file of the folder below the target's path (query cut), or 404.
  static Handler serve_dir(std::string dir);

 private:
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> conns_;
};

}  // namespace vesk_backup::testing
