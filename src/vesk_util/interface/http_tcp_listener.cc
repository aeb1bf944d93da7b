#include "vesk_util/interface/http_tcp_listener.h"

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_async_h1/server.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_util/net/net_util.h"

namespace vesk_util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk_base::SocketAddr;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

namespace {

constexpr std::string_view kTarget = "vesk_util::interface::http_tcp_listener";
constexpr auto kMinBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

tcp::endpoint to_endpoint(const SocketAddr& a) {
  auto o = a.ip().octets();
  if (a.is_ipv4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(o.begin(), o.end(), b.begin());
    return {asio::ip::address_v4(b), a.port()};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(o.begin(), o.end(), b.begin());
  return {asio::ip::address_v6(b, a.scope_id()), a.port()};
}

// The sockets are not handed to programs the process starts (a daemon started while the
// service runs would otherwise hold its port, and its clients, after the service is gone).
void keep_from_children(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SocketAddr from_endpoint(const tcp::endpoint& e) {
  auto addr = e.address();
  if (addr.is_v4()) return SocketAddr(vesk_base::IpAddr::v4(addr.to_v4().to_bytes()), e.port());
  auto v6 = addr.to_v6();
  return SocketAddr(vesk_base::IpAddr::v6(v6.to_bytes()), e.port(), 0, static_cast<uint32_t>(v6.scope_id()));
}

// The connections of one worker that wait for the first byte of a request head, oldest
// first: the ones to close when a new client arrives at the cap. A connection is in the list
// only while idle; the list is intrusive so that a request's two changes allocate nothing.
// Each worker has a list of its own, so that a request touches no line another worker writes:
// the lock is taken by the owning worker alone, except when the accept loop takes a node.
// Its lock is a spin lock: held for a few pointer changes, and nearly always by the owning
// worker alone, where a mutex's calls cost more than the list changes they guard.
class alignas(64) IdleList {
 public:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    bool linked = false;
    bool taken = false;  // chosen to be closed; it stays out of the list for good
    void* owner = nullptr;
    int64_t since = 0;  // when it turned idle, on the coarse monotonic clock
  };
  // Puts the node at the young end, unless it was taken meanwhile.
  void push(Node& n) {
    int64_t now = coarse_now();
    std::lock_guard g(lock_);
    if (n.taken) return;
    n.since = now;
    n.prev = tail_;
    n.next = nullptr;
    (tail_ ? tail_->next : head_) = &n;
    tail_ = &n;
    n.linked = true;
  }
  // Takes the node out; false when it was taken to be closed.
  bool remove(Node& n) {
    std::lock_guard g(lock_);
    unlink(n);
    return !n.taken;
  }
  // When the oldest idle node turned idle; nullopt when none is idle.
  std::optional<int64_t> oldest_since() {
    std::lock_guard g(lock_);
    if (!head_) return std::nullopt;
    return head_->since;
  }
  // The oldest idle node, marked taken and out of the list, or false when none is idle.
  template <class F>
  bool take_oldest(F&& with) {
    std::lock_guard g(lock_);
    Node* n = head_;
    if (!n) return false;
    unlink(*n);
    n->taken = true;
    with(*n);  // under the lock: the node's owner cannot end before this returns
    return true;
  }

 private:
  // Coarse: read on every request, and it only orders the idle connections of different
  // workers (those of one worker are ordered by the list itself).
  static int64_t coarse_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  void unlink(Node& n) {
    if (!n.linked) return;
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }
  class SpinLock {
   public:
    void lock() noexcept {
      for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
        // The holder may have lost its processor: let it run rather than spin on.
        while (locked_.load(std::memory_order_relaxed))
          if (++spins > 64) std::this_thread::yield();
      }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };
  SpinLock lock_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// The idle lists of one listener, one per worker context that runs its connections. Changed
// by the accept loop alone; a list, once made, lives as long as the listener.
class IdleLists {
 public:
  IdleList& of(const void* context) {
    for (auto& [c, l] : lists_)
      if (c == context) return *l;
    lists_.emplace_back(context, std::make_unique<IdleList>());
    return *lists_.back().second;
  }
  // The list whose oldest idle connection turned idle first, or null when none is idle.
  IdleList* with_oldest() {
    IdleList* best = nullptr;
    int64_t best_since = 0;
    for (auto& [c, l] : lists_) {
      auto since = l->oldest_since();
      if (since && (!best || *since < best_since)) {
        best = l.get();
        best_since = *since;
      }
    }
    return best;
  }

 private:
  std::vector<std::pair<const void*, std::unique_ptr<IdleList>>> lists_;
};

}  // namespace

struct HttpTcpListener::Inner {
  Inner(SocketAddr l, HttpServer s, HttpListenerOptions o) : listen(l), server(std::move(s)), options(o) {}
  std::mutex mu;  // held only for short copies and updates, never across a wait
  SocketAddr listen;
  HttpServer server;
  HttpListenerOptions options;
  bool started = false;
  std::optional<vesk_runtime::JoinHandle<void>> abort_handle;
  std::atomic<size_t> active{0};  // connection tasks running
  std::atomic<size_t> held{0};    // of those, the ones not chosen to be closed: what the cap counts
  IdleLists idle;  // the accept loop's alone
};

namespace {

// The handler of one connection: tags each request with the peer and lets the server answer.
// Not a coroutine: the server's task is the one awaited, and the connection's handler, which
// outlives it, keeps the server and the peer's text.
Task<Response> handle(const HttpServer& server, const std::string& peer_ip, Request&& req) {
  // Method and path only: access tokens travel in the query.
  VESK_LOG_INFO(kTarget, "recv tcp http request: {} {}, len={}", vesk_async_h1::method_name(req.method), req.url.path(),
                req.body.len() ? "Some(" + std::to_string(*req.body.len()) + ")" : std::string("None"));
  req.headers.insert("vesk-remote-device", peer_ip);
  return server.respond(std::move(req));
}

// One connection's place in the listener: counted against the cap, and in the idle list
// while it waits for a head. Lives in its connection's task.
class ConnectionSlot final : public vesk_async_h1::IdleWatch {
 public:
  ConnectionSlot(std::shared_ptr<HttpTcpListener::Inner> inner, IdleList& idle, asio::any_io_executor ex)
      : inner_(std::move(inner)), idle_(idle), ex_(std::move(ex)) {
    node_.owner = this;
  }
  ~ConnectionSlot() override {
    // Out of the list before the frame goes; a slot taken to close was uncounted then.
    if (idle_.remove(node_)) inner_->held.fetch_sub(1);
    inner_->active.fetch_sub(1);
  }
  void set_stream(std::shared_ptr<vesk_async_h1::AsyncStream> s) { stream_ = std::move(s); }
  void idle() noexcept override { idle_.push(node_); }
  bool busy() noexcept override { return idle_.remove(node_); }

  // Closes the connection idle longest to make room; false when none is idle.
  static bool close_oldest_idle(HttpTcpListener::Inner& inner) {
    std::shared_ptr<vesk_async_h1::AsyncStream> stream;
    asio::any_io_executor ex;
    // A list's oldest may turn busy between the look and the take: look again then.
    for (;;) {
      IdleList* list = inner.idle.with_oldest();
      if (!list) return false;
      bool taken = list->take_oldest([&](IdleList::Node& n) {
        auto& slot = *static_cast<ConnectionSlot*>(n.owner);
        stream = slot.stream_;
        ex = slot.ex_;
      });
      if (taken) break;
    }
    inner.held.fetch_sub(1);
    // The socket belongs to its connection's thread: it is closed there, which ends the wait.
    if (stream) asio::post(ex, [stream] { stream->shutdown(); });
    return true;
  }

 private:
  std::shared_ptr<HttpTcpListener::Inner> inner_;
  IdleList& idle_;  // its worker's
  asio::any_io_executor ex_;
  std::shared_ptr<vesk_async_h1::AsyncStream> stream_;
  IdleList::Node node_;
};

// A new connection's stream and handler, or nullopt (logged) when its peer cannot be read.
// Worked out before the connection's task so that its frame, which lives as long as the
// connection, holds only what serving needs.
struct ConnectionStart {
  std::shared_ptr<vesk_async_h1::AsyncStream> stream;
  vesk_async_h1::RequestHandler handler;
  SocketAddr peer;
};

std::optional<ConnectionStart> start_connection(HttpTcpListener::Inner& inner, const HttpServer& server,
                                                const std::string& url, tcp::socket socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    SocketAddr listen;
    {
      std::lock_guard g(inner.mu);
      listen = inner.listen;
    }
    VESK_LOG_ERROR(kTarget, "tcp process http connection error: listen={} err={}", listen.to_string(),
                   vesk_base::error_from_errno(ec.value()).to_string());
    return std::nullopt;
  }
  SocketAddr peer_addr = from_endpoint(peer);
  VESK_LOG_DEBUG(kTarget, "starting accept new tcp connection at {} from {}", url, peer_addr.to_string());
  std::string peer_ip = peer_addr.ip().to_string();
  vesk_async_h1::RequestHandler handler = [server, peer_ip = std::move(peer_ip)](Request&& req) {
    return handle(server, peer_ip, std::move(req));
  };
  return ConnectionStart{vesk_async_h1::make_tcp_stream(std::move(socket)), std::move(handler), peer_addr};
}

// `url` is the listener's, shared by its connections.
Task<void> serve_connection(std::shared_ptr<HttpTcpListener::Inner> inner, IdleList& idle, HttpServer server,
                            std::shared_ptr<const std::string> url, tcp::socket socket) {
  ConnectionSlot slot(inner, idle, socket.get_executor());
  std::optional<ConnectionStart> start = start_connection(*inner, server, *url, std::move(socket));
  if (!start) co_return;
  slot.set_stream(start->stream);
  // Named rather than temporaries inside the co_await: g++ 12 mishandles those lifetimes.
  auto serving =
      vesk_async_h1::accept_with_opts(start->stream, std::move(start->handler), vesk_async_h1::ServerOptions{}, &slot);
  auto r = co_await std::move(serving);
  if (!r) {
    VESK_LOG_WARN(kTarget, "accept error, addr={}, peer={}, err={}", *url, start->peer.to_string(),
                  r.error().to_string());
  }
  start->stream->shutdown();
}

Task<void> run_inner(std::shared_ptr<HttpTcpListener::Inner> inner, std::shared_ptr<tcp::acceptor> acceptor) {
  SocketAddr listen;
  std::optional<HttpServer> server;
  size_t max_connections;
  {
    std::lock_guard g(inner->mu);
    listen = inner->listen;
    server.emplace(inner->server);
    max_connections = inner->options.max_connections;
  }
  auto url = std::make_shared<const std::string>("http://" + listen.to_string());
  VESK_LOG_INFO(kTarget, "http listener at {}", *url);
  std::chrono::steady_clock::duration backoff = kMinBackoff;
  while (acceptor->is_open()) {
    // Accepted onto the context that runs the connection's task, so its I/O stays on one thread.
    vesk_runtime::Executor conn_ex = vesk_runtime::next_executor();
    tcp::socket socket(conn_ex);
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      {
        std::lock_guard g(inner->mu);
        VESK_LOG_ERROR(kTarget, "tcp recv http connection error! listener={}, err={}", inner->listen.to_string(),
                       ec.message());
      }
      // Out of descriptors or memory: accepting again at once would only spin.
      co_await vesk_runtime::sleep(backoff);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kMinBackoff;
    keep_from_children(socket.native_handle());
    boost::system::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    VESK_LOG_INFO(kTarget, "tcp recv new connection from {}",
                  pec ? "Err(" + pec.message() + ")" : "Ok(" + from_endpoint(peer).to_string() + ")");
    // Past the cap the connection idle longest makes room; while none is idle, this client
    // waits unserved and the ones behind it wait in the backlog.
    while (inner->held.load() >= max_connections && !ConnectionSlot::close_oldest_idle(*inner))
      co_await vesk_runtime::sleep(std::chrono::milliseconds(5));
    inner->active.fetch_add(1);
    inner->held.fetch_add(1);
    IdleList& idle = inner->idle.of(&conn_ex.context());
    vesk_runtime::spawn_on(conn_ex, serve_connection(inner, idle, *server, url, std::move(socket)));
  }
  VESK_LOG_INFO(kTarget, "tcp http finished! listen={}", listen.to_string());
}

}  // namespace

HttpTcpListener::HttpTcpListener(SocketAddr listen, HttpServer server, HttpListenerOptions options)
    : inner_(std::make_shared<Inner>(listen, std::move(server), options)) {}

SocketAddr HttpTcpListener::local_addr() const {
  std::lock_guard g(inner_->mu);
  return inner_->listen;
}

size_t HttpTcpListener::active_connections() const { return inner_->active.load(); }

Task<ZarvyResult<void>> HttpTcpListener::start() {
  SocketAddr listen;
  {
    std::lock_guard g(inner_->mu);
    listen = inner_->listen;
  }
  vesk_runtime::Executor ex = vesk_runtime::executor();
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint ep = to_endpoint(listen);
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) {
    keep_from_children(acceptor->native_handle());
    // Before bind, or a restart finds the port held by connections in TIME_WAIT.
    auto reuse = set_socket_reuseaddr(acceptor->native_handle());
    if (!reuse) {
      VESK_LOG_ERROR(kTarget, "set_socket_reuseaddr for {} error! err={}", listen.to_string(), reuse.error().msg());
    }
    if (ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->bind(ep, ec);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string msg = "tcp listener bind addr failed! addr=" + listen.to_string() + ", err=" + ec.message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    auto err = vesk_base::error_from_errno(ec.value());
    VESK_LOG_ERROR(kTarget, "get tcp listener local addr failed! {}", err.to_string());
    co_return err;
  }
  SocketAddr local_addr = from_endpoint(local);
  {
    std::lock_guard g(inner_->mu);
    VESK_LOG_INFO(kTarget, "will update tcp listener local addr: {} -> {}", inner_->listen.to_string(),
                  local_addr.to_string());
    inner_->listen = local_addr;
    if (inner_->started) vesk_fatal("http tcp listener started twice");
    inner_->started = true;
  }
  // Spawned outside the lock: the new task may start on this very thread and take it.
  auto handle = vesk_runtime::spawn_on(ex, run_inner(inner_, acceptor));
  {
    std::lock_guard g(inner_->mu);
    inner_->abort_handle = std::move(handle);
  }
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_util
