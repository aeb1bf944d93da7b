// What the TCP side's tasks share on the runtime's workers: a wake-up that any thread may give
// a task, a connect within a time-out, sockets adopted onto a worker, and the socket errors as
// the transport's.
//
//   auto wake = std::make_shared<Wake>(ex);     // on the waiting task's executor
//   wake->notify();                             // any thread; never lost
//   co_await wake->wait();                      // the task: until a notify since the last wait
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/error.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/socket_namespace.h"

namespace vesk_wuq::interface_internal {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;
using vesk_runtime::Executor;
using vesk_runtime::Task;

// The completion token of every socket wait here: errors come back as values.
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Throws operation_aborted when the calling task is being cancelled (the runtime's abort or
// shutdown), so that a wait that ended for that reason unwinds instead of looping.
inline Task<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// A level wake-up for one waiting task: notify from any thread, at any time (under the
// notifier's locks too: it only posts), and the next wait, or the one under way, returns.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  explicit Wake(Executor ex) : ex_(ex), timer_(ex) {}

  void notify() {
    if (set_.exchange(true)) return;
    boost::asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // On the executor given at construction, one task at a time.
  Task<void> wait() {
    while (!set_.exchange(false)) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await timer_.async_wait(kAsTuple);
      co_await throw_if_cancelled();
    }
  }

 private:
  Executor ex_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> set_{false};
};

// A connect of a non-blocking socket made in `ns`, raced against `timeout` on `alarms`' time
// (the stack's), waiting on the calling task's worker: the connected socket, or Timeout "tcp
// connect timed out", or the connect's error.
Task<ZarvyResult<vesk_base::UniqueFd>> connect_within(interface::SocketNamespace ns, vesk_base::Endpoint remote,
                                                      vesk_base::AlarmFactory& alarms,
                                                      std::chrono::steady_clock::duration timeout);

// Adopts a connected socket onto `ex`, where its task runs; the socket's error otherwise (the
// descriptor is closed then).
ZarvyResult<boost::asio::ip::tcp::socket> adopt_socket(const boost::asio::any_io_executor& ex, vesk_base::UniqueFd fd);

// A socket borrowed for one task's set-up work (a connect, a first box and its answer): on the
// task's worker while it lives, the descriptor handed back, still open, when it goes.
class BorrowedSocket {
 public:
  BorrowedSocket(const boost::asio::any_io_executor& ex, int fd);
  ~BorrowedSocket();
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  // Null when the descriptor could not be adopted (the error).
  boost::asio::ip::tcp::socket* get() { return ok_ ? &socket_ : nullptr; }
  const std::optional<ZarvyError>& error() const { return error_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool ok_ = false;
  std::optional<ZarvyError> error_;
};

// The transport's error for a failed socket operation: its code, and the system's text.
ZarvyError socket_error(const boost::system::error_code& ec, const char* what);

}  // namespace vesk_wuq::interface_internal
