/*
 * Runs a scripted HTTP server on one background thread. The constructors set up the listener
 * before they start the thread, since the loop polls it at once. For each connection the loop
 * reads a request, stores its bytes under the mutex, then sends what the answer function returned,
 * so clients are served one after another. The destructor raises the stop flag and joins the
 * thread before the members go away.
 */
#include "vesk_chunk_client/testing/chunk_service_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "vesk_async_h1/testing/loopback.h"

namespace vesk_chunk_client::testing {
namespace {

// Reads one request: its head and as many body bytes as its content-length names.
std::string read_request(int fd) {
  std::string got;
  char buf[4096];
  // npos means the blank line after the head has not arrived yet; later this is the full size to
  // wait for.
  size_t need = std::string::npos;
  for (;;) {
    if (need != std::string::npos && got.size() >= need) return got;
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data, or a closed connection below, returns the bytes so far instead of
    // holding the thread.
    if (::poll(&p, 1, 10000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t len = 0;
      size_t at = got.find("content-length: ");
      // A match beyond the head is body text and does not count. Without the header the length
      // stays 0 and no body is awaited.
      if (at != std::string::npos && at < end) len = std::strtoul(got.c_str() + at + 16, nullptr, 10);
      // With the blank line found at 56 and a length of 5, need is 56 + 4 + 5 = 65.
      need = end + 4 + len;
    }
  }
}

}  // namespace

ChunkServiceDouble::ChunkServiceDouble(Answer answer) : answer_(std::move(answer)) {
  listener_ = vesk_async_h1::testing::bind_loopback(port_, 64);
  thread_ = std::thread([this] { run(); });
}

ChunkServiceDouble::ChunkServiceDouble(Answer answer, const std::string& ip, uint16_t port)
    : answer_(std::move(answer)), port_(port) {
  listener_ = vesk_base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 64) != 0) {
    // Thrown before the thread starts, so nothing is left to join.
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { run(); });
}

ChunkServiceDouble::~ChunkServiceDouble() {
  stop_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::vector<std::string> ChunkServiceDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ChunkServiceDouble::answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

void ChunkServiceDouble::run() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 50 ms limit brings the loop back to stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    vesk_base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::string request = read_request(conn.get());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    // Called after the request is recorded and with the lock released, so the function may itself
    // call requests() and finds this request there.
    const Reply reply = answer_(request);
    auto send_all = [&](const std::string& bytes) {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(conn.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    };
    bool sent = send_all(reply.bytes);
    for (uint64_t i = 0; sent && i < reply.repeat_count && !stop_; ++i) sent = send_all(reply.repeat);
    // A connection that is not moved away here closes at the end of this pass.
    if (reply.hold) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(conn));
    }
  }
}

}  // namespace vesk_chunk_client::testing
