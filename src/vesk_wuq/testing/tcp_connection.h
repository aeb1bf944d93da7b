// Drives the TCP connection objects from a test's thread through the tasks the stack runs them
// with: each call runs its task on a worker (the one a connection was adopted onto, for its
// reads and flushes) and waits for it, at most a generous bound, so a peer that never answers
// fails the test instead of hanging it.
//
//   auto out = run_on(vesk_runtime::next_executor(), Interface::connect_async(ns, to, desc, key, alarms, 5s));
//   const vesk_runtime::Executor ex = vesk_runtime::next_executor();
//   ASSERT_TRUE(conn->adopt(ex));
//   VESK_TRY(conn->send_package(buf, package));
//   VESK_TRY(flush(*conn, ex));
//   auto got = receive(*conn, ex, rbuf);
#pragma once

#include <chrono>
#include <utility>

#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/tcp/connection.h"

namespace vesk_wuq::testing {

// Long enough for a loaded machine; a test that waits for a peer's silence bounds its own wait.
inline constexpr vesk_runtime::Duration kTcpTestBound = std::chrono::seconds(60);

// Runs `task` on `ex` and gives its result, or Timeout "future has timed out" once `within` has
// passed (the task cancelled and unwound first).
template <class T>
ZarvyResult<T> run_on(vesk_runtime::Executor ex, vesk_runtime::Task<ZarvyResult<T>> task,
                      vesk_runtime::Duration within = kTcpTestBound) {
  auto bounded = [](vesk_runtime::Task<ZarvyResult<T>> t,
                    vesk_runtime::Duration d) -> vesk_runtime::Task<ZarvyResult<T>> {
    co_return co_await vesk_runtime::timeout(d, std::move(t));
  };
  return vesk_runtime::spawn_on(ex, bounded(std::move(task), within)).wait();
}

// One frame of a connection adopted onto `ex` (its receive loop's read).
inline ZarvyResult<interface::tcp::Received> receive(interface::tcp::PackageInterface& conn, vesk_runtime::Executor ex,
                                                     MutByteSpan buf) {
  return run_on(ex, conn.receive_async(buf));
}

// Writes what the connection's writes left waiting (its send loop's flush).
inline ZarvyResult<void> flush(interface::tcp::PackageInterface& conn, vesk_runtime::Executor ex) {
  return run_on(ex, conn.flush_async());
}

}  // namespace vesk_wuq::testing
