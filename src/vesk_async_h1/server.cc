#include "vesk_async_h1/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vesk_base/base/log.h"
#include "vesk_async_h1/server/encode.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {

namespace internal {

// The read time-outs of one connection (a head, the discard of a body left unread). One timer
// waits for the earliest moment a read can be late; starting and ending a read only move the
// deadline, so a keep-alive connection touches the timer queue about once per time-out period
// instead of twice per request. A late read shuts the connection down, which ends the pending
// read. Lives while its timer waits or its server does; all of it runs on the connection task's
// strand.
class ReadDeadline : public std::enable_shared_from_this<ReadDeadline> {
 public:
  using Clock = std::chrono::steady_clock;
  ReadDeadline(boost::asio::any_io_executor ex, std::weak_ptr<AsyncStream> conn)
      : timer_(std::move(ex)), conn_(std::move(conn)) {}

  // A read starts now and must end within d.
  void start(Clock::duration d) {
    expired_ = false;
    Clock::time_point at = Clock::now() + d;
    // A deadline earlier than the one the timer waits for (a short discard after a long head
    // time-out) needs the timer moved; cancelling makes the waiting handler re-arm it.
    bool earlier = waiting_ && at < deadline_;
    deadline_ = at;
    if (!waiting_) arm();
    else if (earlier) timer_.cancel();
  }
  // The read ended; gives false when it had passed its deadline (the connection is shut).
  bool stop() {
    deadline_ = Clock::time_point::max();
    return !expired_;
  }
  // The server is gone: the timer stops waiting and holds this no more. Safe from any thread.
  void close() {
    boost::asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
    });
  }

 private:
  // Invariant: while waiting_, the timer expires no later than deadline_, or it has been
  // cancelled and its handler will arm it again.
  void arm() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
  }
  void on_timer(const boost::system::error_code& ec) {
    waiting_ = false;
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (ec && ec != boost::asio::error::operation_aborted) return;
    if (Clock::now() < deadline_) return arm();
    expired_ = true;
    if (std::shared_ptr<AsyncStream> conn = conn_.lock()) conn->shutdown();
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<AsyncStream> conn_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;
  bool expired_ = false;
  bool closed_ = false;
};

}  // namespace internal

namespace {

constexpr char kTarget[] = "vesk_async_h1::server";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool asks_close(const Headers& h) {
  const std::string* c = h.first("connection");
  return c && eq_ignore_case(*c, "close");
}

bool asks_upgrade(const Headers& h) {
  const std::string* c = h.first("connection");
  if (!c || !h.contains("upgrade")) return false;
  std::string_view rest = *c;
  for (;;) {
    size_t comma = rest.find(',');
    if (eq_ignore_case(trim(rest.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Writes the encoded answer; head and body go out in one gather write when the body is in
// memory. Gives the number of bytes written.
Task<ZarvyResult<uint64_t>> write_answer(server::Encoder& encoder, AsyncStream& conn) {
  VESK_CO_TRY(auto parts, encoder.in_memory_parts());
  if (!parts) co_return co_await copy_and_flush(encoder, conn);
  uint64_t total = (*parts)[0].size() + (*parts)[1].size();
  VESK_CO_TRY(co_await write_all_vectored(conn, *parts));
  VESK_CO_TRY(co_await conn.flush());
  co_return total;
}

}  // namespace

Server::~Server() {
  if (deadline_) deadline_->close();
}

Task<ZarvyResult<bool>> Server::discard_rest(server::BodyReader& body) {
  if (body.kind() == server::BodyReader::Kind::NoBody) co_return true;
  const uint64_t limit = options_.body_discard_limit;
  deadline_->start(options_.body_discard_timeout);
  auto buf = std::make_unique<uint8_t[]>(8192);
  uint64_t total = 0;
  ZarvyResult<bool> ended = false;
  // One byte past the limit tells a body that ends exactly there from one that goes on.
  while (total <= limit) {
    uint64_t room = limit - total;
    size_t want = room >= 8192 ? size_t{8192} : size_t(room) + 1;
    auto n = co_await body.read(MutByteSpan(buf.get(), want));
    if (!n) {
      ended = std::move(n).error();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    total += *n;
  }
  if (!deadline_->stop()) {
    VESK_LOG_DEBUG(kTarget, "request body still sending after {:.3f}s of discard: closing",
                   std::chrono::duration<double>(options_.body_discard_timeout).count());
    co_return false;
  }
  if (ended && !*ended)
    VESK_LOG_DEBUG(kTarget, "request body goes on past {} discarded bytes: closing", limit);
  else if (ended)
    VESK_LOG_TRACE(kTarget, "discarded {} unread request body bytes", total);
  co_return ended;
}

Task<HttpResult<ConnectionDisposition>> Server::accept_one() {
  if (!deadline_)
    deadline_ = std::make_shared<internal::ReadDeadline>(co_await boost::asio::this_coro::executor, connection_);
  if (options_.head_read_timeout) deadline_->start(*options_.head_read_timeout);
  if (watch_ && reader_->buffered() == 0) {
    // Idle until the first byte of the head: the only time this connection may be taken.
    watch_->idle();
    auto first = co_await reader_->fill_buf();
    bool kept = watch_->busy();
    if (!kept || !first || first->empty()) {
      bool late = !deadline_->stop();
      // Taken while idle, ended or silent: a quiet close, like a client that went away.
      if (!kept || late || first) co_return ConnectionDisposition::Close;
      co_return HttpError::from_cause(500, std::move(first).error());
    }
  }
  auto outcome = co_await server::decode(connection_, reader_);
  // A silent client is treated like one that ended the connection.
  if (!deadline_->stop()) co_return ConnectionDisposition::Close;
  if (!outcome) co_return std::move(outcome).error();
  std::optional<server::Decoded>& decoded = outcome.value();
  if (!decoded) co_return ConnectionDisposition::Close;

  Request& req = decoded->request;
  bool close = asks_close(req.headers);
  bool upgrade = asks_upgrade(req.headers);
  Method method = req.method;
  server::BodyReader body_reader = std::move(decoded->body_reader);

  Response res = co_await handler_(std::move(req));
  decoded.reset();
  close = close || asks_close(res.headers);
  UpgradeHandler hand_over;
  if (upgrade && res.status == 101 && res.upgrade) hand_over = std::move(res.upgrade);

  server::Encoder encoder(std::move(res), method);
  auto wrote = co_await write_answer(encoder, *connection_);
  if (!wrote) co_return HttpError(500, "io::copy failed", std::move(wrote).error());
  VESK_LOG_TRACE(kTarget, "wrote {} response bytes", *wrote);

  auto discarded = co_await discard_rest(body_reader);
  if (!discarded) co_return HttpError(500, "io::copy failed", std::move(discarded).error());
  if (!*discarded) co_return ConnectionDisposition::Close;

  if (hand_over) {
    hand_over(connection_);
    co_return ConnectionDisposition::Close;
  }
  co_return close ? ConnectionDisposition::Close : ConnectionDisposition::KeepAlive;
}

Task<HttpResult<void>> accept_with_opts(std::shared_ptr<AsyncStream> conn, RequestHandler handler,
                                        ServerOptions options, IdleWatch* watch) {
  Server server(std::move(conn), std::move(handler), options, watch);
  for (;;) {
    auto r = co_await server.accept_one();
    if (!r) co_return std::move(r).error();
    if (*r == ConnectionDisposition::Close) co_return HttpResult<void>{};
  }
}

}  // namespace vesk_async_h1
