/*
 * Listens on a loopback port with one accepting thread and a further thread per connection, which
 * reads one request head, asks the handler for a reply and sends its bytes unchanged. stop_ ends
 * accepting and reading; released_ ends the slow, repeating and silent phases, and the destructor
 * sets both before joining. The mutex covers the recorded targets and the thread list but not the
 * handler, which must therefore cope with concurrent calls.
 */
#include "vesk_backup/testing/http_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace vesk_backup::testing {

HttpDouble::HttpDouble(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the kernel for a free one; getsockname below reads back the
  // number chosen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket is listening and the members the thread uses are constructed.
  accept_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms time-out bounds how long a set stop_ goes unnoticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard g(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HttpDouble::~HttpDouble() {
  stop_ = true;
  released_ = true;
  // Joined first, so no connection thread can be added after the swap below.
  accept_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard g(mu_);
    // The threads are joined outside the lock, because serve() takes the same mutex to record its
    // target and would deadlock.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> HttpDouble::targets() const {
  std::lock_guard g(mu_);
  return targets_;
}

void HttpDouble::serve(int fd) {
  std::string head;
  char buf[4096];
  // The head may arrive in several pieces, so the whole text is searched again after each one.
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // The target lies between the first two spaces: "GET /a.zip HTTP/1.1" gives "/a.zip".
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard g(mu_);
    targets_.push_back(target);
  }
  Reply r = handler_(target);
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
      // would end the test process. send may also take fewer bytes than asked, hence the loop.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  // With ten bytes and slow_after 4, four go at once and six follow singly. A release during that
  // phase leaves the rest unsent.
  size_t first = r.slow ? std::min(r.slow_after, r.bytes.size()) : r.bytes.size();
  bool ok = send_all(r.bytes.data(), first);
  for (size_t i = first; ok && i < r.bytes.size() && !released_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = send_all(r.bytes.data() + i, 1);
  }
  while (ok && !r.repeat.empty() && !released_) ok = send_all(r.repeat.data(), r.repeat.size());
  while (ok && r.hold && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

HttpDouble::Reply HttpDouble::ok(const std::string& body, int status, const std::string& extra_head) {
  Reply r;
  // The blank line follows extra_head directly, so each extra line must bring its own CRLF.
  r.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n" + extra_head + "\r\n" + body;
  return r;
}

HttpDouble::Handler HttpDouble::serve_dir(std::string dir) {
  return [dir](const std::string& target) {
    // Without a '?' find returns npos, and substr then keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::ifstream in(dir + path, std::ios::binary);
    if (!in || path.find("..") != std::string::npos) return ok("not found", 404);
    return ok(std::string(std::istreambuf_iterator<char>(in), {}));
  };
}

}  // namespace vesk_backup::testing
