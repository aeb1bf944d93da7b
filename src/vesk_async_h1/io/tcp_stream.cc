#include "vesk_async_h1/io/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <array>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxGather = 16;

ZarvyError net_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return {ZarvyErrorCode::Aborted, ec.message()};
  if (ec == asio::error::connection_reset) return {ZarvyErrorCode::ConnectionReset, ec.message()};
  if (ec == asio::error::broken_pipe) return {ZarvyErrorCode::BrokenPipe, ec.message()};
  if (ec == asio::error::connection_refused) return {ZarvyErrorCode::ConnectionRefused, ec.message()};
  return {ZarvyErrorCode::IoError, ec.message()};
}

// The first kMaxGather buffers as Asio's buffer sequence, for one sendmsg.
struct Gather {
  std::array<asio::const_buffer, kMaxGather> seq;
  std::span<const asio::const_buffer> of(std::span<const ByteSpan> bufs) {
    size_t count = std::min(bufs.size(), kMaxGather);
    for (size_t i = 0; i < count; ++i) seq[i] = asio::buffer(bufs[i].data(), bufs[i].size());
    return std::span<const asio::const_buffer>(seq.data(), count);
  }
};

// A wait on the reactor that resumes the awaiting task straight from the completion, with the
// operation's outcome already turned into ours. Asio's own awaitable token hands every
// operation the task's executor, type-erased, so each wait copies it into the operation, asks
// it whether the completion must hop and copies it back out. A socket's completions run on
// the thread of the socket's context, and when that is the context of the waiting task (one
// thread per context) this buys nothing: the handler here names no executor. Only then is it
// used (TcpStream::on_socket_context). The task's cancellation slot is still handed on, so an
// aborted task's wait ends with operation_aborted as any other. This reaches into the
// awaitable's frame through the hook Asio's own token uses (Boost 1.81).
namespace wait {

using Executor = asio::any_io_executor;
using Thread = asio::detail::awaitable_thread<Executor>;

template <class T>
class Resume final : public asio::detail::awaitable_handler_base<Executor, T> {
 public:
  explicit Resume(Thread* t) : asio::detail::awaitable_handler_base<Executor, T>(t) {}
  void operator()(T value) {
    auto* frame = this->frame();
    frame->attach_thread(this);
    frame->return_value(std::move(value));
    frame->pop_frame();
    this->pump();
  }
};

// Holds the task rather than being it, so that the operation sees no executor of its own.
template <class T, class Convert>
struct Handler {
  Resume<T> task;
  Convert convert;
  asio::cancellation_slot slot;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  template <class... Args>
  void operator()(Args&&... args) {
    // What the operation put in the slot goes with it, as after any of Asio's own waits.
    if (slot.is_connected()) slot.clear();
    task(convert(std::forward<Args>(args)...));
  }
};

// Starts the operation with a handler made of `convert` and resumes with its result.
template <class T, class Start, class Convert>
Task<T> on(Start start, Convert convert) {
  co_await [&](auto* frame) {
    Thread* t = frame->detach_thread();
    asio::cancellation_slot slot = t->get_cancellation_slot();
    start(Handler<T, Convert>{Resume<T>(t), std::move(convert), slot});
    return static_cast<Thread*>(nullptr);
  };
  for (;;) {
  }  // never reached: the handler resumes the caller with the result
}

}  // namespace wait

// One receive, through recvmsg so that the kernel can say with it whether it left anything in
// the socket (TCP_INQ, where the socket has it on). An end of data not yet read counts as
// something left.
struct Received {
  int err = 0;  // the errno of a failed receive; EAGAIN when there was nothing
  size_t n = 0;  // 0 at the end of data
  bool emptied = false;  // the kernel said the read left the socket empty
  bool nothing() const { return err == EAGAIN; }
  // The outcome as Asio gives it.
  boost::system::error_code ec() const {
    if (err != 0) return boost::system::error_code(err, asio::error::get_system_category());
    if (n == 0) return asio::error::eof;
    return {};
  }
};

Received receive(int fd, MutByteSpan buf, bool inq) {
  Received r;
  std::array<char, CMSG_SPACE(sizeof(int))> control;
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (inq) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
  }
  ssize_t n;
  do n = ::recvmsg(fd, &msg, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return r;
  }
  r.n = size_t(n);
  if (n == 0) return r;
  for (cmsghdr* c = inq ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
    int left;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
    r.emptied = left == 0;
  }
  return r;
}

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VESK_OWN_RECEIVE 1
// A receive run by Asio's reactor, for a task on the socket's own context. It is Asio's own
// receive but for one thing: a read the kernel says left the socket empty reports itself
// exhausted, as Asio's reports only the end of data. The reactor then tries no receive of its
// own for the next read until the socket's next readiness, so a read that follows an answer
// waits at once instead of first trying a receive that finds nothing: one receive per request
// where there were two. Sound because the reactor marks the socket as worth trying again with
// every readiness it takes, under the same lock as this receive. Reaches into Asio's reactor
// (Boost 1.81, epoll); elsewhere Asio's own receive is used.
template <class Handler>
class ReceiveOp final : public asio::detail::reactor_op {
 public:
  ReceiveOp(int fd, MutByteSpan buf, bool inq, Handler handler)
      : reactor_op(boost::system::error_code(), &ReceiveOp::perform, &ReceiveOp::complete),
        fd_(fd), buf_(buf), inq_(inq), handler_(std::move(handler)) {}

  static ReceiveOp* make(int fd, MutByteSpan buf, bool inq, Handler handler) {
    Alloc alloc;
    ReceiveOp* op = std::allocator_traits<Alloc>::allocate(alloc, 1);
    return ::new (static_cast<void*>(op)) ReceiveOp(fd, buf, inq, std::move(handler));
  }

 private:
  using Alloc = asio::recycling_allocator<ReceiveOp>;

  static status perform(reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    Received r = receive(op->fd_, op->buf_, op->inq_);
    if (r.nothing()) return not_done;
    op->bytes_transferred_ = r.n;
    op->ec_ = r.ec();
    if (r.err != 0) return done;
    return r.n == 0 || r.emptied ? done_and_exhausted : done;
  }

  // With no owner the loop is going away: the handler is dropped uncalled.
  static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    Handler handler(std::move(op->handler_));
    boost::system::error_code ec = op->ec_;
    size_t n = op->bytes_transferred_;
    op->~ReceiveOp();
    Alloc alloc;
    std::allocator_traits<Alloc>::deallocate(alloc, op, 1);
    if (owner) handler(ec, n);
  }

  int fd_;
  MutByteSpan buf_;
  bool inq_;
  Handler handler_;
};

// Ends a waiting receive when the task is aborted, as Asio's own receive does.
struct CancelReceive {
  CancelReceive(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int f)
      : reactor(r), data(d), fd(f) {}
  asio::detail::reactor* reactor;
  asio::detail::reactor::per_descriptor_data* data;
  int fd;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      reactor->cancel_ops_by_key(fd, *data, asio::detail::reactor::read_op, this);
  }
};

// The reactor's own record of a socket, which Asio keeps for its socket types.
template <class Socket>
struct SocketRecord : Socket {
  static auto& of(Socket& s) { return (s.*&SocketRecord::impl_).get_implementation(); }
};
#endif

// A cache line of its own (the socket, the read flags and the reactor): every read and write
// touches it, and a connection woken among hundreds of others should bring back one line, not
// the two that an allocation straddling a boundary would.
template <class Socket>
class alignas(64) TcpStream final : public AsyncStream {
 public:
  // Reads and writes first try the socket at once (it is non-blocking) and wait on the reactor
  // only when it has nothing to give or no room: every wait's completion is a trip through the
  // executor, which costs more than the call itself.
  explicit TcpStream(Socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    int on = 1;
    inq_ = ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
#ifdef VESK_OWN_RECEIVE
    reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(socket_.get_executor(), asio::execution::context));
#endif
  }
  // After a read that came back short the next goes to the reactor's receive, which tries the
  // socket once more, unless the last said it left the socket empty, and then waits. A short
  // read alone does not tell that the socket is empty for good (an end of data that came with
  // the last bytes raises no further readiness).
  // Not a coroutine: the wait is Asio's own operation, with the result turned into ours where
  // it completes, so that no frame of this call lives across the wait (a connection waiting
  // among hundreds of others brings one block less back into the cache when it wakes).
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    // After the end of data every read gives 0 at once: the socket raises no further readiness
    // for it, so a read that waited would wait for ever.
    if (ended_) return ready(size_t{0});
    auto b = asio::buffer(buf.data(), buf.size());
    if (!drained_) {
      if (std::optional<ZarvyResult<size_t>> now = try_read(buf)) return ready(std::move(*now));
      drained_ = true;
    }
    auto finish = [this, want = buf.size()](const boost::system::error_code& ec, size_t n) {
      return finish_read(ec, n, want);
    };
    if (!on_socket_context()) {
      return socket_.async_read_some(b, asio::deferred([finish](boost::system::error_code ec, size_t n) {
        return asio::deferred.values(finish(ec, n));
      }))(asio::use_awaitable);
    }
    return wait::on<ZarvyResult<size_t>>([this, buf](auto handler) { start_receive(buf, std::move(handler)); },
                                         finish);
  }
  std::optional<ZarvyResult<size_t>> try_read(MutByteSpan buf) override {
    if (buf.empty() || ended_) return size_t{0};
    Received r = receive(socket_.native_handle(), buf, inq_);
    if (r.nothing()) return std::nullopt;
    return finish_read(r.ec(), r.n, buf.size());
  }
  bool starts_reads() const override { return true; }
  // The reactor's receive tries the socket first too (unless the last read left it empty), and
  // a completion it has at once goes through the loop's queue, so a task reading a stream that
  // keeps up never recurses.
  void start_read(MutByteSpan buf, ReadDone done) override {
    if (ended_) {
      asio::any_io_executor task = done.executor();
      return asio::post(task, [d = std::move(done)]() mutable { d(size_t{0}); });
    }
    if (on_socket_context()) return start_receive(buf, Started{this, buf.size(), std::move(done)});
    auto b = asio::buffer(buf.data(), buf.size());
    // A task of another worker goes on on its own thread.
    asio::any_io_executor task = done.executor();
    socket_.async_read_some(b, asio::bind_executor(std::move(task), Started{this, buf.size(), std::move(done)}));
  }
  bool starts_waits() override { return on_socket_context(); }
  // Asio's wait tries nothing first; it re-arms the socket with the kernel, which reports
  // readiness that is there already, so none is missed.
  void start_wait(ReadDone done) override { socket_.async_wait(tcp::socket::wait_read, Waited{std::move(done)}); }
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override {
    co_return co_await write_buffers(asio::buffer(buf.data(), buf.size()));
  }
  // One sendmsg for a head and its body: written apart, the second segment would wait on the
  // peer's delayed ACK whenever the first is small.
  Task<ZarvyResult<size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    Gather seq;
    co_return co_await write_buffers(seq.of(bufs));
  }
  ZarvyResult<size_t> try_write_vectored(std::span<const ByteSpan> bufs) override {
    Gather seq;
    boost::system::error_code ec;
    size_t n = socket_.write_some(seq.of(bufs), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
    if (ec) return net_error(ec);
    return n;
  }
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  void shutdown() noexcept override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void shutdown_write() noexcept override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  template <class Buffers>
  Task<ZarvyResult<size_t>> write_buffers(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (on_socket_context()) {
        co_return co_await wait::on<ZarvyResult<size_t>>(
            [this, &bufs](auto handler) { socket_.async_write_some(bufs, std::move(handler)); },
            [](const boost::system::error_code& wec, size_t wn) -> ZarvyResult<size_t> {
              if (wec) return net_error(wec);
              return wn;
            });
      }
      std::tie(ec, n) = co_await socket_.async_write_some(bufs, kUse);
    }
    if (ec) co_return net_error(ec);
    co_return n;
  }

  // A started read's handler: like the waits above, it names no executor of its own.
  struct Started {
    TcpStream* self;
    size_t want;
    ReadDone done;
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return done.cancellation_slot(); }
    void operator()(const boost::system::error_code& ec, size_t n) { done(self->finish_read(ec, n, want)); }
  };

  // A started wait's handler, the same way.
  struct Waited {
    ReadDone done;
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return done.cancellation_slot(); }
    void operator()(const boost::system::error_code& ec) {
      if (ec) done(net_error(ec));
      else done(size_t{0});
    }
  };

  ZarvyResult<size_t> finish_read(const boost::system::error_code& ec, size_t n, size_t want) {
    if (!ec) {
      drained_ = n < want;
      return n;
    }
    if (ec == asio::error::eof) {
      ended_ = true;
      return size_t{0};
    }
    return net_error(ec);
  }
  static Task<ZarvyResult<size_t>> ready(ZarvyResult<size_t> r) { co_return r; }

  // A receive on the reactor whose handler runs on the socket's thread (see ReceiveOp).
  template <class Handler>
  void start_receive(MutByteSpan buf, Handler handler) {
#ifdef VESK_OWN_RECEIVE
    if (buf.empty()) return socket_.async_read_some(asio::buffer(buf.data(), 0), std::move(handler));
    auto& record = SocketRecord<Socket>::of(socket_);
    asio::cancellation_slot slot = handler.get_cancellation_slot();
    auto* op = ReceiveOp<Handler>::make(socket_.native_handle(), buf, inq_, std::move(handler));
    if (slot.is_connected())
      op->cancellation_key_ = &slot.template emplace<CancelReceive>(reactor_, &record.reactor_data_, record.socket_);
    reactor_->start_op(asio::detail::reactor::read_op, record.socket_, record.reactor_data_, op, true, true);
#else
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
#endif
  }

  // Whether the calling task runs on the socket's own context, whose thread delivers the
  // socket's completions: only then may a wait resume the task straight from its completion.
  // A task on another worker (one that reads a body its handler was given, say) goes back to
  // its own thread the way Asio's awaitable token takes it.
  bool on_socket_context() {
    return vesk_runtime::on_worker_thread() &&
           &asio::query(socket_.get_executor(), asio::execution::context) == &vesk_runtime::executor().context();
  }

  Socket socket_;
  bool drained_ = false;  // the last read was short
  bool inq_ = false;      // reads say what they left in the socket
  bool ended_ = false;    // a read met the end of data: every read after it gives 0 at once
#ifdef VESK_OWN_RECEIVE
  asio::detail::reactor* reactor_ = nullptr;
#endif
};

class TlsStream final : public AsyncStream {
 public:
  TlsStream(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  asio::ssl::stream<tcp::socket>& inner() { return stream_; }

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
    // A peer that closes without close_notify ends the data too; bodies are framed, so a cut
    // body still fails in its own reader.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return net_error(ec);
    co_return n;
  }
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(buf.data(), buf.size()), kUse);
    if (ec) co_return net_error(ec);
    co_return n;
  }
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  void shutdown() noexcept override {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};

Task<ZarvyResult<tcp::socket>> connect_socket(const std::string& host, uint16_t port) {
  // A numeric address needs no resolver, whose lookups run on a thread of their own.
  boost::system::error_code aec;
  const auto addr = asio::ip::make_address(host, aec);
  if (!aec) {
    auto s = co_await connect_endpoint(tcp::endpoint(addr, port));
    if (!s) co_return ZarvyError(ZarvyErrorCode::ConnectFailed, "connect " + host + ": " + s.error().msg());
    co_return std::move(s).value();
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kUse);
  if (rec) co_return ZarvyError(ZarvyErrorCode::ConnectFailed, "resolve " + host + ": " + rec.message());
  std::string last = "no address";
  for (const auto& entry : endpoints) {
    auto s = co_await connect_endpoint(entry.endpoint());
    if (s) co_return std::move(s).value();
    last = s.error().msg();
  }
  co_return ZarvyError(ZarvyErrorCode::ConnectFailed, "connect " + host + ": " + last);
}

}  // namespace

Task<ZarvyResult<tcp::socket>> connect_endpoint(const tcp::endpoint& endpoint) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return ZarvyError(ZarvyErrorCode::ConnectFailed, std::generic_category().message(errno));
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ZarvyError(ZarvyErrorCode::ConnectFailed, ec.message());
  }
  auto [cec] = co_await socket.async_connect(endpoint, kUse);
  if (cec) co_return ZarvyError(ZarvyErrorCode::ConnectFailed, cec.message());
  co_return std::move(socket);
}

std::shared_ptr<AsyncStream> make_tcp_stream(tcp::socket socket) {
  return std::make_shared<TcpStream<tcp::socket>>(std::move(socket));
}

std::shared_ptr<AsyncStream> make_tcp_stream(WorkerSocket socket) {
  return std::make_shared<TcpStream<WorkerSocket>>(std::move(socket));
}
static_assert(sizeof(TcpStream<WorkerSocket>) == 64);

Task<ZarvyResult<std::shared_ptr<AsyncStream>>> connect_tcp(std::string host, uint16_t port) {
  VESK_CO_TRY(tcp::socket s, co_await connect_socket(host, port));
  co_return make_tcp_stream(std::move(s));
}

struct TlsConnector::Impl {
  std::shared_ptr<asio::ssl::context> ctx;
};

ZarvyResult<TlsConnector> TlsConnector::create(const TlsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (options.ca_file) ctx->load_verify_file(*options.ca_file, ec);
  else ctx->set_default_verify_paths(ec);
  if (ec) return ZarvyError(ZarvyErrorCode::CryptoError, "tls setup: " + ec.message());
  return TlsConnector(std::make_shared<Impl>(Impl{std::move(ctx)}));
}

Task<ZarvyResult<std::shared_ptr<AsyncStream>>> TlsConnector::connect(std::string host, uint16_t port) const {
  VESK_CO_TRY(tcp::socket s, co_await connect_socket(host, port));
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<TlsStream>(std::move(s), impl_->ctx);
  auto& ssl = stream->inner();
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()))
    co_return ZarvyError(ZarvyErrorCode::CryptoError, "tls: cannot set server name");
  ssl.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  if (ec) co_return ZarvyError(ZarvyErrorCode::CryptoError, "tls: " + ec.message());
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kUse);
  if (hec) co_return ZarvyError(ZarvyErrorCode::CryptoError, "tls handshake: " + hec.message());
  co_return std::shared_ptr<AsyncStream>(std::move(stream));
}

}  // namespace vesk_async_h1
