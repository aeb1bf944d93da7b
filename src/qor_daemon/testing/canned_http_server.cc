#include "qor_daemon/testing/canned_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace qor_daemon::testing {

CannedHttpServer::CannedHttpServer(std::string answer, bool silent) : answer_(std::move(answer)), silent_(silent) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

CannedHttpServer::~CannedHttpServer() {
  stop_.store(true);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> CannedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void CannedHttpServer::run() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (silent_) {
      held_.push_back(fd);
      continue;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 5000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    for (size_t at = 0; at < answer_.size();) {
      ssize_t n = ::send(fd, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::close(fd);
  }
}

}  // namespace qor_daemon::testing
