#include "vesk_util/interface/http_tcp_listener.h"

#include <fcntl.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unordered_map>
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

class ConnectionSlot;

// A peer's address, the key of its share of the slots.
using PeerKey = std::array<uint8_t, 16>;
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return size_t((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
  }
};

PeerKey peer_key(const SocketAddr& a) {
  PeerKey k{};
  auto o = a.ip().octets();
  std::copy(o.begin(), o.end(), k.begin());
  return k;
}

// The rules that keep the door open, from the listener's options.
struct Admission {
  size_t max_connections;
  size_t max_per_peer;  // 0: no share
  int64_t slow_head_ns;  // 0: no rate rule
  uint64_t min_body_rate;  // bytes a second; 0: no rate rule
  int64_t body_grace_ns;
};

// The connections of one listener, for the accept loop to make room when a new client arrives.
// A connection marks itself idle, in a head and busy in its own slot with atomic stores that no
// other worker writes (no lock, no list of neighbours to relink on every request); only a
// connection's start and end, and the accept loop's admission, take the lock.
class Slots {
 public:
  void add(ConnectionSlot* s);
  void remove(ConnectionSlot* s);
  enum class Room : uint8_t { Made, Wait, Refuse };
  // Makes room for a client of `peer` and counts it held (Made); Wait while every slot is inside
  // a request (a body arriving in time counts so), or while some of the peer's share is still
  // starting; Refuse when the peer's own share is all inside requests. The connections taken
  // to make room are uncounted here and given to `close` under the lock (their owners cannot
  // end meanwhile).
  template <class F>
  Room admit(const PeerKey& peer, const Admission& rules, std::atomic<size_t>& held, F&& close);

 private:
  // The slot to take among those `match` accepts: one draining before its close, else the slow
  // body begun first, else the one idle longest or whose head began first; null when there is
  // none of these.
  template <class M>
  ConnectionSlot* pick(M&& match, const Admission& rules, int64_t now);
  // Whether fewer of `peer`'s `held` connections are inside a request than are held: the rest are
  // admitted and not yet served (their task not begun, or not yet reading). A loaded machine can
  // hold a whole share there for a moment; that is no reason to turn the peer away.
  bool share_starting(const PeerKey& peer, size_t held) const;
  // Marks the slot taken (false when it changed meanwhile) and uncounts it.
  bool take(ConnectionSlot* s, std::atomic<size_t>& held, std::vector<ConnectionSlot*>& taken);

  std::mutex mu_;
  std::vector<ConnectionSlot*> all_;
  std::unordered_map<PeerKey, size_t, PeerKeyHash> per_peer_;  // held slots by peer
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
  Slots slots;
};

namespace {

// The handler of one connection: tags each request with the peer and lets the server answer.
// Not a coroutine: the server's task is the one awaited, and the connection's slot, which
// outlives it, keeps the server and the peer's text.
Task<Response> handle(const HttpServer& server, const std::string& peer_ip, Request&& req) {
  // Method and path only: access tokens travel in the query.
  VESK_LOG_INFO(kTarget, "recv tcp http request: {} {}, len={}", vesk_async_h1::method_name(req.method), req.url.path(),
                req.body.len() ? "Some(" + std::to_string(*req.body.len()) + ")" : std::string("None"));
  req.headers.insert("vesk-remote-device", peer_ip);
  return server.respond(std::move(req));
}

// One connection's place in the listener: counted against the cap, and marked idle while it
// waits for a head. Also what its handler needs (the server and the peer's text), beside the
// mark that every request writes anyway. Lives in its connection's task.
class ConnectionSlot final : public vesk_async_h1::IdleWatch {
 public:
  ConnectionSlot(std::shared_ptr<HttpTcpListener::Inner> inner, HttpServer server, vesk_runtime::Executor ex,
                 PeerKey peer)
      : server_(std::move(server)), inner_(std::move(inner)), ex_(std::move(ex)), peer_(peer) {
    inner_->slots.add(this);
  }
  ~ConnectionSlot() override {
    // Out of the accept loop's sight before the frame goes, and uncounted there unless it was
    // taken to close (uncounted then).
    inner_->slots.remove(this);
    inner_->active.fetch_sub(1);
  }
  void set_peer(std::shared_ptr<vesk_async_h1::AsyncStream> s, std::string peer_ip) {
    stream_ = std::move(s);
    peer_ip_ = std::move(peer_ip);
  }
  const HttpServer& server() const { return server_; }
  const std::string& peer_ip() const { return peer_ip_; }

  void idle() noexcept override {
    // One taken has ended its wait and is not served again.
    turn(kIdle);
  }
  bool busy() noexcept override {
    // A new request (pipelined ones too): its body's clock starts at the body's first read.
    body_begun_ = false;
    // The head's start, for the rate rule; the order among heads, for the cap.
    return turn(kHead) || state_.load(std::memory_order_relaxed) != kTaken;
  }
  bool head_done() noexcept override {
    uint8_t was = kHead;
    return state_.compare_exchange_strong(was, kBusy, std::memory_order_acq_rel) || was != kTaken;
  }
  bool body_wait() noexcept override {
    // The body's clock starts at its first read; its bytes are counted from there.
    if (!body_begun_) {
      body_begun_ = true;
      body_bytes_.store(0, std::memory_order_relaxed);
      since_.store(coarse_now(), std::memory_order_relaxed);
    }
    uint8_t was = kBusy;
    return state_.compare_exchange_strong(was, kBody, std::memory_order_acq_rel) || was != kTaken;
  }
  void body_read(size_t n) noexcept override {
    // Only this connection's task writes the count.
    body_bytes_.store(body_bytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    uint8_t was = kBody;
    state_.compare_exchange_strong(was, kBusy, std::memory_order_acq_rel);
  }
  bool held() noexcept override { return state_.load(std::memory_order_acquire) != kTaken; }
  void closing() noexcept override {
    uint8_t was = state_.load(std::memory_order_acquire);
    while (was != kTaken &&
           !state_.compare_exchange_weak(was, kClosing, std::memory_order_acq_rel)) {
    }
  }

  // The socket belongs to its connection's thread: it is closed there, which ends the wait.
  // Called under the slots' lock (the slot cannot end meanwhile).
  void post_shutdown() {
    if (stream_) asio::post(ex_, [stream = stream_] { stream->shutdown(); });
  }

 private:
  friend class Slots;
  // kBody: a read of the request body waits for the client; kClosing: answered, draining
  // before the close.
  static constexpr uint8_t kBusy = 0, kIdle = 1, kTaken = 2, kHead = 3, kStarting = 4, kBody = 5,
                           kClosing = 6;
  static bool takeable(uint8_t st) {
    return st == kIdle || st == kHead || st == kBody || st == kClosing;
  }
  // Whether the body awaited in state kBody arrives below the minimum rate.
  bool slow_body(const Admission& rules, int64_t now) const {
    if (!rules.min_body_rate) return false;
    const int64_t late = now - since_.load(std::memory_order_relaxed) - rules.body_grace_ns;
    if (late <= 0) return false;
    const double owed = double(rules.min_body_rate) * double(late) / 1e9;
    return double(body_bytes_.load(std::memory_order_relaxed)) < owed;
  }
  // Idle or busy to `state`, stamped; false when taken.
  bool turn(uint8_t state) {
    uint8_t was = state_.load(std::memory_order_acquire);
    while (was != kTaken) {
      since_.store(coarse_now(), std::memory_order_relaxed);
      seq_.store(++idle_seq_, std::memory_order_relaxed);
      if (state_.compare_exchange_weak(was, state, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Coarse: read on every request, and it only orders the idle connections of different
  // workers (those of one worker are ordered by the worker's own count).
  static int64_t coarse_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  // Counts the idle turns of the connections of this thread (a worker), so that those turned
  // idle within one tick of the coarse clock are still ordered.
  static inline thread_local uint64_t idle_seq_ = 0;

  // What a request touches comes first.
  std::atomic<uint8_t> state_{kStarting};
  // When it last turned idle, or its body began, on the coarse monotonic clock.
  std::atomic<int64_t> since_{0};
  std::atomic<uint64_t> seq_{0};   // the worker's count at that turn
  std::atomic<uint64_t> body_bytes_{0};  // of the request's body, since it began
  bool body_begun_ = false;              // the connection's task alone reads and writes it
  HttpServer server_;
  std::string peer_ip_;
  std::shared_ptr<HttpTcpListener::Inner> inner_;
  vesk_runtime::Executor ex_;
  std::shared_ptr<vesk_async_h1::AsyncStream> stream_;
  PeerKey peer_;
  size_t index_ = 0;  // in Slots::all_
};

void Slots::add(ConnectionSlot* s) {
  std::lock_guard g(mu_);
  s->index_ = all_.size();
  all_.push_back(s);
}

void Slots::remove(ConnectionSlot* s) {
  std::lock_guard g(mu_);
  ConnectionSlot* last = all_.back();
  all_[s->index_] = last;
  last->index_ = s->index_;
  all_.pop_back();
  // A taken slot was uncounted when it was taken.
  if (s->state_.load(std::memory_order_acquire) == ConnectionSlot::kTaken) return;
  s->inner_->held.fetch_sub(1);
  auto it = per_peer_.find(s->peer_);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

template <class M>
ConnectionSlot* Slots::pick(M&& match, const Admission& rules, int64_t now) {
  ConnectionSlot* best = nullptr;
  std::tuple<int, int64_t, uint64_t> best_key{};
  for (ConnectionSlot* s : all_) {
    uint8_t st = s->state_.load(std::memory_order_acquire);
    // A connection only draining costs its client nothing; a body trickling in is a client
    // holding a slot; then, idle or in a head, the one waiting longest goes: a newcomer whose
    // head has not arrived yet is the youngest, and heads that trickle in grow old.
    int rank;
    if (st == ConnectionSlot::kClosing) rank = 0;
    else if (st == ConnectionSlot::kBody && s->slow_body(rules, now)) rank = 1;
    else if (st == ConnectionSlot::kIdle || st == ConnectionSlot::kHead) rank = 2;
    else continue;
    if (!match(*s)) continue;
    std::tuple<int, int64_t, uint64_t> key{rank, s->since_.load(std::memory_order_relaxed),
                                           s->seq_.load(std::memory_order_relaxed)};
    if (!best || key < best_key) {
      best = s;
      best_key = key;
    }
  }
  return best;
}

bool Slots::share_starting(const PeerKey& peer, size_t held) const {
  size_t inside = 0;
  for (const ConnectionSlot* s : all_) {
    const uint8_t st = s->state_.load(std::memory_order_acquire);
    inside += s->peer_ == peer && (st == ConnectionSlot::kBusy || st == ConnectionSlot::kBody);
  }
  return inside < held;
}

bool Slots::take(ConnectionSlot* s, std::atomic<size_t>& held, std::vector<ConnectionSlot*>& taken) {
  uint8_t was = s->state_.load(std::memory_order_acquire);
  do {
    if (!ConnectionSlot::takeable(was)) return false;
  } while (!s->state_.compare_exchange_weak(was, ConnectionSlot::kTaken, std::memory_order_acq_rel));
  held.fetch_sub(1);
  auto it = per_peer_.find(s->peer_);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  taken.push_back(s);
  return true;
}

template <class F>
Slots::Room Slots::admit(const PeerKey& peer, const Admission& rules, std::atomic<size_t>& held, F&& close) {
  std::lock_guard g(mu_);
  std::vector<ConnectionSlot*> taken;
  Room room = Room::Made;
  const int64_t now = ConnectionSlot::coarse_now();
  // Once the listener is more than half full, a head must keep arriving, and so must a body:
  // one begun longer ago than the limit, or one below the minimum rate, is a client holding a
  // slot, not sending a request.
  if ((rules.slow_head_ns || rules.min_body_rate) && held.load() * 2 > rules.max_connections) {
    const int64_t before = now - rules.slow_head_ns;
    for (ConnectionSlot* s : all_) {
      const uint8_t st = s->state_.load(std::memory_order_acquire);
      const bool slow_head = rules.slow_head_ns && st == ConnectionSlot::kHead &&
                             s->since_.load(std::memory_order_relaxed) < before;
      const bool slow_body = st == ConnectionSlot::kBody && s->slow_body(rules, now);
      if (slow_head || slow_body) take(s, held, taken);
    }
  }
  // A peer at its share makes room among its own connections, never another peer's: many
  // connections from one address cannot push everyone else out.
  auto it = per_peer_.find(peer);
  if (rules.max_per_peer && it != per_peer_.end() && it->second >= rules.max_per_peer) {
    bool made = false;
    // An idle slot may turn busy between the look and the take: look again then.
    while (!made) {
      ConnectionSlot* s =
          pick([&](const ConnectionSlot& c) { return c.peer_ == peer; }, rules, now);
      if (!s) break;
      made = take(s, held, taken);
    }
    if (!made) room = share_starting(peer, it->second) ? Room::Wait : Room::Refuse;
  }
  if (room == Room::Made && held.load() >= rules.max_connections) {
    bool made = false;
    while (!made) {
      ConnectionSlot* s = pick([](const ConnectionSlot&) { return true; }, rules, now);
      if (!s) break;
      made = take(s, held, taken);
    }
    if (!made) room = Room::Wait;
  }
  if (room == Room::Made) {
    held.fetch_add(1);
    ++per_peer_[peer];
  }
  for (ConnectionSlot* s : taken) close(*s);
  return room;
}

// A new connection's stream and peer, or nullopt (logged) when its peer cannot be read.
// Worked out before the connection's task so that its frame, which lives as long as the
// connection, holds only what serving needs.
struct ConnectionStart {
  std::shared_ptr<vesk_async_h1::AsyncStream> stream;
  SocketAddr peer;
};

std::optional<ConnectionStart> start_connection(HttpTcpListener::Inner& inner, const std::string& url,
                                                vesk_async_h1::WorkerSocket socket) {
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
  return ConnectionStart{vesk_async_h1::make_tcp_stream(std::move(socket)), peer_addr};
}

// `url` is the listener's, shared by its connections.
Task<void> serve_connection(std::shared_ptr<HttpTcpListener::Inner> inner, HttpServer server,
                            std::shared_ptr<const std::string> url, vesk_async_h1::WorkerSocket socket, PeerKey peer) {
  ConnectionSlot slot(inner, std::move(server), socket.get_executor(), peer);
  std::optional<ConnectionStart> start = start_connection(*inner, *url, std::move(socket));
  if (!start) co_return;
  slot.set_peer(start->stream, start->peer.ip().to_string());
  // Holds only the slot's address, so that the handler needs no allocation of its own and what
  // it reads lies beside the idle mark.
  vesk_async_h1::RequestHandler handler = [s = &slot](Request&& req) {
    return handle(s->server(), s->peer_ip(), std::move(req));
  };
  // Named rather than temporaries inside the co_await: g++ 12 mishandles those lifetimes.
  auto serving = vesk_async_h1::accept_with_opts(start->stream, std::move(handler), vesk_async_h1::ServerOptions{}, &slot);
  auto r = co_await std::move(serving);
  if (!r) {
    VESK_LOG_WARN(kTarget, "accept error, addr={}, peer={}, err={}", *url, start->peer.to_string(),
                  r.error().to_string());
  }
  start->stream->shutdown();
}

Task<void> run_inner(std::shared_ptr<HttpTcpListener::Inner> inner, std::shared_ptr<vesk_async_h1::WorkerAcceptor> acceptor) {
  SocketAddr listen;
  std::optional<HttpServer> server;
  Admission rules{};
  {
    std::lock_guard g(inner->mu);
    listen = inner->listen;
    server.emplace(inner->server);
    const HttpListenerOptions& o = inner->options;
    rules.max_connections = o.max_connections;
    rules.max_per_peer = o.max_per_peer;
    rules.slow_head_ns = o.slow_head_limit ? std::chrono::nanoseconds(*o.slow_head_limit).count() : 0;
    rules.min_body_rate = o.min_body_rate;
    rules.body_grace_ns = std::chrono::nanoseconds(o.body_grace).count();
  }
  auto url = std::make_shared<const std::string>("http://" + listen.to_string());
  VESK_LOG_INFO(kTarget, "http listener at {}", *url);
  std::chrono::steady_clock::duration backoff = kMinBackoff;
  while (acceptor->is_open()) {
    // Accepted onto the context that runs the connection's task, so its I/O stays on one thread.
    vesk_runtime::Executor conn_ex = vesk_runtime::next_executor();
    vesk_async_h1::WorkerSocket socket(conn_ex);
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
    // The peer is asked of the kernel again when the connection starts: here for its share
    // and the log.
    boost::system::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    const PeerKey key = pec ? PeerKey{} : peer_key(from_endpoint(peer));
    if (vesk_base::log::enabled(vesk_base::log::Level::Info)) {
      VESK_LOG_INFO(kTarget, "tcp recv new connection from {}",
                    pec ? "Err(" + pec.message() + ")" : "Ok(" + from_endpoint(peer).to_string() + ")");
    }
    // Past the cap the connection idle longest or the oldest unfinished head makes room;
    // while every slot is inside a request, this client waits unserved and the ones behind it
    // wait in the backlog.
    Slots::Room room;
    while ((room = inner->slots.admit(key, rules, inner->held, [](ConnectionSlot& s) { s.post_shutdown(); })) ==
           Slots::Room::Wait)
      co_await vesk_runtime::sleep(std::chrono::milliseconds(5));
    if (room == Slots::Room::Refuse) {
      VESK_LOG_DEBUG(kTarget, "peer {} holds its whole share inside requests: connection refused",
                     from_endpoint(peer).to_string());
      socket.close(pec);
      continue;
    }
    inner->active.fetch_add(1);
    vesk_runtime::spawn_on(conn_ex, serve_connection(inner, *server, url, std::move(socket), key));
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
  auto acceptor = std::make_shared<vesk_async_h1::WorkerAcceptor>(ex);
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
