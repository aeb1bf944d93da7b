/*
 * Gives tests both ends of a loopback connection: an in-process accept loop, a blocking client and
 * a forked nginx with a throwaway directory. LoopbackServer binds and starts accept_loop in its
 * constructor; the loop spawns a serve task for an accepted socket and returns to accepting. Nginx
 * writes its configuration, forks and polls its port before the constructor returns; its
 * destructor ends the child and then removes the directory.
 */
#include "vesk_async_h1/testing/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LoopbackServer::Impl {
  WorkerAcceptor acceptor;
  vesk_runtime::JoinHandle<void> loop;
  explicit Impl(WorkerAcceptor a) : acceptor(std::move(a)) {}
};

namespace {
// Takes its arguments by value, so the coroutine frame owns them once accept_loop has moved on;
// the result is dropped, so a failed connection leaves the loop running.
Task<void> serve(std::shared_ptr<AsyncStream> conn, RequestHandler handler, ServerOptions options) {
  (void)co_await accept_with_opts(std::move(conn), std::move(handler), options);
}

Task<void> accept_loop(LoopbackServer::Impl* impl, RequestHandler handler, ServerOptions options) {
  for (;;) {
    // Accepted onto the context that runs the connection's task, so its I/O stays on one thread.
    vesk_runtime::Executor conn_ex = vesk_runtime::next_executor();
    WorkerSocket sock(conn_ex);
    auto [ec] = co_await impl->acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    // as_tuple turns an accept error into a value; whatever the error, the loop ends without a
    // retry.
    if (ec) co_return;
    vesk_runtime::spawn_on(conn_ex, serve(make_tcp_stream(std::move(sock)), handler, options));
  }
}
}  // namespace

LoopbackServer::LoopbackServer(RequestHandler handler, ServerOptions options) {
  vesk_runtime::Executor ex = vesk_runtime::executor();
  WorkerAcceptor a(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the acceptor is moved away, and after the bind has replaced port 0 with a real
  // one.
  port_ = a.local_endpoint().port();
  impl_ = std::make_shared<Impl>(std::move(a));
  impl_->loop = vesk_runtime::spawn_on(ex, accept_loop(impl_.get(), std::move(handler), options));
}

LoopbackServer::~LoopbackServer() {
  // Abort, then wait: the loop works through a raw Impl pointer and must be over before impl_ is
  // released.
  impl_->loop.abort();
  (void)impl_->loop.wait();
}

RawClient::RawClient(uint16_t port, int recv_timeout_ms, const char* from) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
      throw std::runtime_error("bind");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  // 1500 ms becomes 1 s and 500000 us. The kernel takes 0 as no time-out, and recv then blocks
  // without limit.
  timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() = default;

void RawClient::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would kill the
    // test process.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// May give more than `want`, since a recv takes whatever is queued, up to the buffer size.
std::string RawClient::recv_at_least(size_t want) {
  std::string out;
  char buf[16384];
  while (out.size() < want) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool RawClient::wait_closed(std::string* rest) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n == 0) return true;
    // A time-out arrives here as EAGAIN and gives false; it limits each recv, not the whole wait.
    if (n < 0) return errno == ECONNRESET;  // closed with our unread bytes still queued
    if (rest) rest->append(buf, size_t(n));
  }
}

vesk_base::UniqueFd bind_loopback(uint16_t& port, int backlog) {
  vesk_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (backlog > 0 && ::listen(fd.get(), backlog) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

uint16_t free_port() {
  uint16_t port = 0;
  // The returned descriptor is a temporary, closed at the end of this statement, so the port is
  // not reserved for the caller.
  bind_loopback(port);
  return port;
}

std::string make_temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vesk_h1_XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp");
  ::chmod(d, 0755);
  return d;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

Nginx::Nginx(const std::string& root, const std::string& cert, const std::string& key, const NginxOptions& options) {
  dir_ = make_temp_dir();
  port_ = free_port();
  std::string tls;
  if (!cert.empty()) {
    tls_port_ = free_port();
    tls = "  server { listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl; ssl_certificate " + cert +
          "; ssl_certificate_key " + key + "; root " + root + "; location /chunked/ { ssi on; } }\n";
  }
  std::ofstream conf(dir_ + "/nginx.conf");
  // "daemon off" keeps nginx in the forked process, so pid_ can be signalled and waited for.
  conf << "daemon off;\nmaster_process " << (options.workers > 1 ? "on" : "off") << ";\nworker_processes "
       << options.workers << ";\nuser root;\n"
       << "error_log " << dir_ << "/error.log;\npid " << dir_ << "/nginx.pid;\n"
       << "events { worker_connections " << options.worker_connections << "; }\n"
       << "http {\n  access_log off;\n  client_body_temp_path " << dir_ << "/body;\n"
       << "  proxy_temp_path " << dir_ << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fcgi;\n"
       << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n"
       << "  keepalive_requests 1000000;\n"
       << "  server { listen 127.0.0.1:" << port_ << "; root " << root
       << "; location /chunked/ { ssi on; } location = /hello { return 200 \"hello\"; } }\n"
       << tls << "}\n";
  // Flushes the text before the fork, so nginx finds a complete file.
  conf.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::string conf_path = dir_ + "/nginx.conf";
    // taskset execs nginx in its own process, so pid_ still names the server. If taskset cannot be
    // started, nginx is tried unpinned.
    if (!options.cpus.empty())
      ::execlp("taskset", "taskset", "-c", options.cpus.c_str(), "nginx", "-p", dir_.c_str(), "-c", conf_path.c_str(),
               nullptr);
    ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", conf_path.c_str(), nullptr);
    ::_exit(127);
  }
  pid_ = pid;
  // Ready when the port answers; a loaded machine may take its time to start it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    vesk_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    int status;
    // The child has exited and is now reaped; pid_ = -1 makes ok() false and keeps the destructor
    // from signalling a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Nginx::~Nginx() {
  // Also guards kill, for which -1 means every process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  shell("rm -rf '" + dir_ + "'");
}

}  // namespace vesk_async_h1::testing
