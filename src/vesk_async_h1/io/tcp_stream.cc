#include "vesk_async_h1/io/tcp_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <array>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VESK_DRAINING_RECEIVE 1

// A receive that tells the reactor when it emptied the socket. Asio's own receive marks the
// socket as worth trying at once after every readiness report and unmarks it only at the end of
// data, so after a short read the next receive would be tried at once and fail. This one also
// unmarks it after a short read: the next receive then waits in the reactor's queue with no
// system call, until a report of new bytes marks the socket again (arrivals while nothing
// waits mark it too, so none is missed). One receive call per keep-alive request, no readiness
// wait beside it and no change to the epoll set.
template <class Handler, class IoExecutor>
class DrainingRecvOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingRecvOp);

  DrainingRecvOp(asio::detail::socket_type fd, void* data, size_t size, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &DrainingRecvOp::do_perform, &DrainingRecvOp::do_complete),
        fd_(fd),
        data_(data),
        size_(size),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    if (!asio::detail::socket_ops::non_blocking_recv1(o->fd_, o->data_, o->size_, 0, true, o->ec_,
                                                      o->bytes_transferred_))
      return not_done;
    // Short, or the end of data: nothing more is there until the reactor says so.
    if (o->ec_ == asio::error::eof || (!o->ec_ && o->bytes_transferred_ < o->size_)) return done_and_exhausted;
    return done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, size_t) {
    auto* o = static_cast<DrainingRecvOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the memory is freed: the upcall may start the next receive.
    asio::detail::binder2<Handler, boost::system::error_code, size_t> handler(o->handler_, o->ec_,
                                                                               o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  asio::detail::socket_type fd_;
  void* data_;
  size_t size_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels a waiting DrainingRecvOp (abort, time-outs): it then completes with operation_aborted.
class DrainingRecvCancel {
 public:
  DrainingRecvCancel(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* data,
                     asio::detail::socket_type fd)
      : reactor_(r), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  asio::detail::socket_type fd_;
};

// A TCP socket with the draining receive: the socket's reactor state is reached from here.
class DrainingSocket : public tcp::socket {
 public:
  explicit DrainingSocket(tcp::socket&& s)
      : tcp::socket(std::move(s)), reactor_(&asio::use_service<asio::detail::reactor>(get_executor().context())) {}

  template <class Token>
  auto async_drain_some(MutByteSpan buf, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buf](auto handler) { start_drain(handler, buf); }, token);
  }

 private:
  template <class Handler>
  void start_drain(Handler& handler, MutByteSpan buf) {
    using Op = DrainingRecvOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(impl.socket_, buf.data(), buf.size(), handler, get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<DrainingRecvCancel>(reactor_, &impl.reactor_data_, impl.socket_);
    reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    p.v = p.p = 0;
  }

  // Looked up once: finding a service takes the context's lock and a search.
  asio::detail::reactor* reactor_;
};
using ServerSocket = DrainingSocket;
#else
using ServerSocket = tcp::socket;
#endif

class TcpStream final : public AsyncStream {
 public:
  // Reads and writes first try the socket at once (it is non-blocking) and wait on the reactor
  // only when it has nothing to give or no room: every wait's completion is a trip through the
  // executor, which costs more than the call itself.
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
  }
  // A read that came back short took all the socket held, so the next one goes to the reactor
  // straight away: tried at once it would only fail.
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    auto b = asio::buffer(buf.data(), buf.size());
    boost::system::error_code ec;
    size_t n = 0;
    if (!drained_) {
      n = socket_.read_some(b, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) drained_ = true;
    }
    if (drained_) {
#ifdef VESK_DRAINING_RECEIVE
      std::tie(ec, n) = co_await socket_.async_drain_some(buf, kUse);
#else
      std::tie(ec, n) = co_await socket_.async_read_some(b, kUse);
#endif
    }
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return net_error(ec);
    drained_ = n < buf.size();
    co_return n;
  }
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

 private:
  template <class Buffers>
  Task<ZarvyResult<size_t>> write_buffers(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      std::tie(ec, n) = co_await socket_.async_write_some(bufs, kUse);
    if (ec) co_return net_error(ec);
    co_return n;
  }

  ServerSocket socket_;
  bool drained_ = false;  // the last read was short: the socket held no more then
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
  return std::make_shared<TcpStream>(std::move(socket));
}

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
