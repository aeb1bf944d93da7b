/*
 * Runs an accept loop on its own thread, one connection at a time: it reads a request, sends the
 * canned answer, closes the connection and then files the request for the test. The constructor
 * has the port ready before the thread starts, and the destructor raises a flag that the loop
 * polls. mu_ guards that flag and the request list, which both threads use.
 */
#include "vesk_debug/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <strings.h>

namespace vesk_debug::testing {

TestHttpServer::TestHttpServer(uint16_t status, std::string body) : status_(status), body_(std::move(body)) {
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_.get(), 16);
  // The port was left at 0 for bind, so the system picks a free one and getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
}

std::vector<RecordedRequest> TestHttpServer::wait_for(size_t n) {
  std::unique_lock lock(mu_);
  // After a timeout the copy can hold fewer than n requests, and it can hold more if others have
  // arrived.
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
  return requests_;
}

void TestHttpServer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The 50 ms limit makes an idle loop come back to look at stop_, so the destructor's join does
    // not hang.
    if (::poll(&p, 1, 50) <= 0) continue;
    vesk_base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    const int fd = conn.get();
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      in.append(buf, static_cast<size_t>(r));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) want = std::stoul(in.substr(cl + 16));
      }
      // With the blank line at offset 80 and a Content-Length of 20, the request is complete at 80
      // + 4 + 20 = 104 bytes.
      if (in.size() >= head_end + 4 + want) break;
    }
    RecordedRequest req;
    auto sp1 = in.find(' ');
    auto sp2 = in.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = in.substr(0, sp1);
      req.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    auto ct = in.find("Content-Type: ");
    if (ct != std::string::npos && ct < head_end) req.content_type = in.substr(ct + 14, in.find("\r\n", ct) - ct - 14);
    if (head_end != std::string::npos) req.body = in.substr(head_end + 4);
    std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                       "\r\nConnection: close\r\n\r\n" + body_;
    ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    conn.reset();
    // Filed after the answer went out, so a client may have its answer before wait_for sees the
    // request.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    cv_.notify_all();
  }
}

}  // namespace vesk_debug::testing
