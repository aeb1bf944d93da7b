// The asynchronous runtime every library runs on: N worker threads, each running an io_context
// of its own (created on first use), a separate pool for blocking work, spawned tasks with join
// handles and abort, block_on for the main thread, sleep and timeout. The mutex and the
// channels live in async_mutex.h and channel.h, included here.
//
//   Task<ZarvyResult<int>> fetch();
//   int main() {
//     ZarvyResult<int> r = vesk_runtime::block_on(fetch());
//   }
//   Task<ZarvyResult<void>> caller() {
//     auto handle = spawn(fetch());                      // runs beside us on the executor
//     VESK_CO_TRY(int v, co_await timeout(std::chrono::seconds(5), handle.join()));
//     auto bytes = co_await spawn_blocking([] { return read_file(); });
//     co_return ZarvyResult<void>{};
//   }
//
// Every task runs on a strand, so a task never runs on two threads at once and abort and
// timeout may cancel it safely. The strand is its worker's context itself, which one thread
// runs: an explicit strand object on top would only add a hand-off to every completion.
// Start tasks through spawn, spawn_on or block_on, not through a bare co_spawn on executor():
// abort relies on what spawn sets up, and a spawned task never starts inside its spawner.
//
// A task stays on the worker whose context it was started on. A socket's completions are
// delivered by the context the socket was made on, so a socket made on another worker's
// context works but costs a thread hop on every wait: a task makes its sockets and timers on
// its own executor (co_await this_coro::executor), and an accept loop accepts each connection
// onto the context that will run the connection's task (next_executor, then spawn_on).
//
// With g++ 12, a lambda temporary whose captures have destructors is destroyed twice when it
// is written inside a co_await expression: name it first (`auto job = [p] {...};
// co_await spawn_blocking(std::move(job));`).
//
// Cancellation (abort, an expired timeout) is delivered the Boost.Asio way: the awaited
// operation fails with operation_aborted, which unwinds the task as an exception. Join handles,
// block_on and timeout turn that into a ZarvyError, so no exception leaves the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/error.h"
#include "vesk_base/base/processors.h"
#include "vesk_runtime/internal/join_state.h"
#include "vesk_runtime/task.h"

namespace vesk_runtime {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

using Executor = boost::asio::io_context::executor_type;
using Duration = std::chrono::steady_clock::duration;

// ---- The workers ---------------------------------------------------------------------------

// The environment variable that names the executor's worker count.
inline constexpr std::string_view kWorkerThreadsEnv = vesk_base::kWorkerThreadsEnv;

// The processors available to this process (its CPU affinity), never less than 1.
std::size_t processor_count();

// The worker count the executor starts with: the count given to set_worker_threads, else the
// value of kWorkerThreadsEnv when it is a positive decimal number, else processor_count().
std::size_t configured_worker_threads();

// Fixes the worker count before the executor starts. Fails with ErrorState once it is running
// and with InvalidParam for 0.
ZarvyResult<void> set_worker_threads(std::size_t n);

// An executor of the runtime (started on first use): on a worker, that worker's own context, so
// what it starts stays beside the caller; elsewhere the workers' contexts in turn.
Executor executor();

// The next worker's context in turn, wherever it is called: where independent, long-lived work
// (one accepted connection, say) should go so that it spreads over the workers.
Executor next_executor();

// The number of worker threads of the running executor (starts it).
std::size_t worker_threads();

// Whether the calling thread is one of the runtime's workers.
bool on_worker_thread();

// First closes what is still open on the runtime (each closer registered with
// close_before_shutdown, newest first), then aborts every spawned task still running and waits
// (up to a few seconds) for them to unwind, then ends the blocking pool (jobs running finish,
// the rest are dropped), then stops the workers, joins their threads and destroys whatever is
// left. Join handles of the aborted tasks report Aborted.
// The next use starts a fresh runtime. Call from a plain thread; executors, strands and timers
// of the old runtime must not be used afterwards.
void shutdown();

// What holds the runtime's executors beyond its own tasks (threads of its own that post into
// the workers, say) registers how it closes: shutdown runs `close` on its calling thread before
// anything of the runtime goes, unless the returned handle went first. Registered while a
// shutdown runs (by a blocking job that opened something meanwhile), `close` runs at once on the
// caller's thread and the handle is empty: register with no lock held that `close` takes.
// `close` may wait for tasks to end and may drop closers (its own handle among them: what it
// closes may be freed there); none of the closers' lock is held while it runs.
class ShutdownCloser {
 public:
  ShutdownCloser() = default;
  explicit ShutdownCloser(std::uint64_t id) : id_(id) {}
  ~ShutdownCloser();
  ShutdownCloser(ShutdownCloser&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  ShutdownCloser& operator=(ShutdownCloser&& o) noexcept;
  ShutdownCloser(const ShutdownCloser&) = delete;
  ShutdownCloser& operator=(const ShutdownCloser&) = delete;

 private:
  std::uint64_t id_ = 0;
};
[[nodiscard]] ShutdownCloser close_before_shutdown(std::function<void()> close);

namespace internal {
// The strand a task on ex runs on (ex itself: one thread runs each context).
boost::asio::any_io_executor new_task_strand(Executor ex);
// Runs fn on the blocking pool (started on first use).
void post_blocking(std::function<void()> fn);
// Logs an unexpected exception that ended a task; returns its error.
ZarvyError task_failure(std::exception_ptr e);
// Fatal when the caller is an executor worker: blocking there can stall the executor.
void check_not_worker(std::string_view what);

template <class T>
JoinResult<T> aborted_result() {
  return JoinResult<T>(ZarvyError(ZarvyErrorCode::Aborted, "task aborted"));
}

// Completes the state as aborted if the task's frame is destroyed before it finished (abort
// before start, or shutdown).
template <class T>
struct AbortOnDestroy {
  std::shared_ptr<JoinState<T>> state;
  std::shared_ptr<TaskControl> control;
  ~AbortOnDestroy() {
    unregister_task(control.get());
    state->complete(aborted_result<T>());
  }
};

template <class T>
Task<void> run_task(std::shared_ptr<JoinState<T>> state, std::shared_ptr<TaskControl> control, Task<T> task) {
  AbortOnDestroy<T> guard{state, control};
  if (control->abort_requested.load()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->complete(JoinResult<T>{});
    } else {
      state->complete(JoinResult<T>(co_await std::move(task)));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted && control->abort_requested.load()) {
      state->complete(aborted_result<T>());
    } else {
      state->complete(JoinResult<T>(task_failure(std::current_exception())));
    }
  } catch (...) {
    state->complete(JoinResult<T>(task_failure(std::current_exception())));
  }
}
}  // namespace internal

// ---- Spawned tasks -------------------------------------------------------------------------

// The handle of a spawned task. Dropping it detaches the task, which runs on. Copies share the
// task. The result can be taken once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<internal::JoinState<T>> state) : state_(std::move(state)) {}

  // Waits for the task from another task. Gives the task's result, Aborted after abort(),
  // Failed if the task ended by an exception, ErrorState if the result was already taken.
  // Cancelling this wait leaves the task running.
  Task<JoinResult<T>> join() { return join_state(state_); }

  // The same from a plain thread, blocking it; fatal on an executor worker.
  JoinResult<T> wait() {
    internal::check_not_worker("JoinHandle::wait");
    state_->wait_blocking();
    return take(*state_);
  }

  // Asks the task to stop: the operation it awaits fails with operation_aborted, and a task
  // that has not started yet never runs. A task that already finished keeps its result.
  void abort() {
    if (!state_) return;
    if (std::shared_ptr<internal::TaskControl> c = state_->control.lock()) c->request_abort();
  }

  bool is_finished() const { return state_->is_done(); }
  bool valid() const { return state_ != nullptr; }

 private:
  // The task holds its own reference to the state, so it outlives this handle.
  static Task<JoinResult<T>> join_state(std::shared_ptr<internal::JoinState<T>> state) {
    co_await state->wait_async();
    co_return take(*state);
  }

  static JoinResult<T> take(internal::JoinState<T>& state) {
    std::optional<JoinResult<T>> r = state.take();
    if (!r) return JoinResult<T>(ZarvyError(ZarvyErrorCode::ErrorState, "task result already taken"));
    return std::move(*r);
  }

  std::shared_ptr<internal::JoinState<T>> state_;
};

// Starts task on ex, a context of this runtime (from executor() or next_executor()):
// for a task that works with I/O objects made on ex.
template <class T>
JoinHandle<T> spawn_on(Executor ex, Task<T> task) {
  auto state = std::make_shared<internal::JoinState<T>>();
  auto control = std::make_shared<internal::TaskControl>();
  control->strand = internal::new_task_strand(ex);
  state->control = control;
  // The task's cancellation state lives inside control->signal, so control must outlive the
  // whole coroutine thread, which still runs a little after the task's result is set. The
  // completion handler runs at the very end of that thread, on the strand; releasing its
  // reference in a later strand handler makes sure the thread is gone by then.
  auto on_done = [keep = control](std::exception_ptr) mutable {
    auto strand = keep->strand;
    boost::asio::post(strand, [k = std::move(keep)] {});
  };
  internal::register_task(control.get());
  // Posted, so that the task starts from its context's queue even when the spawner runs on that
  // context: co_spawn would start it inline there, inside whatever the spawner holds.
  boost::asio::post(ex, [control, run = internal::run_task<T>(state, control, std::move(task)),
                         on_done = std::move(on_done)]() mutable {
    boost::asio::co_spawn(control->strand, std::move(run),
                          boost::asio::bind_cancellation_slot(control->signal.slot(), std::move(on_done)));
  });
  return JoinHandle<T>(std::move(state));
}

// Starts task on a strand of the next worker in turn, so that spawned tasks run in parallel
// with their spawner and with each other. A task that should share its caller's worker (it
// mostly waits on the caller's sockets, say) goes through spawn_on(executor(), ...) instead.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn_on(next_executor(), std::move(task));
}

// Drives a top-level task to completion from a plain thread (the main thread), which waits
// while the executor's workers run it. Fatal on an executor worker.
template <class T>
JoinResult<T> block_on(Task<T> task) {
  internal::check_not_worker("block_on");
  return spawn(std::move(task)).wait();
}

// ---- Timers --------------------------------------------------------------------------------

// Suspends the calling task for d.
inline Task<void> sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace internal {
// How a task raced against a timer's wait ended: the task first (its result or exception),
// else the timer (its error when it was cancelled).
template <class T>
struct TimerRace {
  bool task_first = false;
  std::exception_ptr task_error;
  std::optional<ZarvyResult<T>> task_result;
  boost::system::error_code timer_error;

  // The task's outcome, its exception rethrown.
  ZarvyResult<T> task_outcome() {
    if (task_error) std::rethrow_exception(task_error);
    return std::move(*task_result);
  }
};

// Runs task against timer's wait; whichever ends first cancels the other, which has unwound
// when this returns.
template <class T>
Task<TimerRace<T>> race_timer(boost::asio::steady_timer& timer, Task<ZarvyResult<T>> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  // co_spawn needs a default-constructible result, hence the optional.
  auto inner = [](Task<ZarvyResult<T>> t) -> Task<std::optional<ZarvyResult<T>>> {
    co_return co_await std::move(t);
  };
  auto [order, inner_error, inner_result, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, inner(std::move(task)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  co_return TimerRace<T>{order[0] == 0, inner_error, std::move(inner_result), timer_error};
}

// What an alarm reaches of the task it times: the timer the task waits on, while it waits.
// Touched only on the task's executor (one thread), so it needs no lock.
struct AlarmExpiry {
  boost::asio::any_io_executor ex;
  boost::asio::steady_timer* timer = nullptr;
  bool fired = false;
};
}  // namespace internal

// Runs task with a deadline: its result if it ends within d, else ZarvyError(Timeout) once the
// task, cancelled, has unwound. An exception that ends the task is passed on.
template <class T>
Task<ZarvyResult<T>> timeout(Duration d, Task<ZarvyResult<T>> task) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  internal::TimerRace<T> race = co_await internal::race_timer(timer, std::move(task));
  if (race.task_first) co_return race.task_outcome();
  // A timer that ended in error was cancelled from outside (this task is being aborted): that
  // is no expiry, so the cancellation goes on up.
  if (race.timer_error) throw boost::system::system_error(race.timer_error);
  co_return ZarvyError(ZarvyErrorCode::Timeout, "future has timed out");
}

// The same on `alarms`' time: the deadline is `alarms.clock().now() + d`, and the task ends in
// Timeout only when an alarm of `alarms` fires for it, so a manual clock decides the expiry.
// The alarm's callback only posts to the waiting task's executor, where the wait is ended.
// `alarms` must outlive the call.
template <class T>
Task<ZarvyResult<T>> timeout(vesk_base::AlarmFactory& alarms, Duration d, Task<ZarvyResult<T>> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, boost::asio::steady_timer::time_point::max());
  auto expiry = std::make_shared<internal::AlarmExpiry>();
  expiry->ex = ex;
  expiry->timer = &timer;
  // Shared with the callback: a manual clock's callback may still run after the alarm went.
  std::unique_ptr<vesk_base::Alarm> alarm = alarms.create_alarm([expiry] {
    boost::asio::post(expiry->ex, [expiry] {
      if (expiry->timer == nullptr) return;
      expiry->fired = true;
      expiry->timer->cancel();
    });
  });
  alarm->set(alarms.clock().now() + d);
  // However this frame ends (its result, an exception, or destroyed by the runtime's
  // shutdown), the alarm goes first and a wake-up already posted finds no timer.
  struct Detach {
    std::unique_ptr<vesk_base::Alarm>& alarm;
    internal::AlarmExpiry& expiry;
    ~Detach() {
      alarm.reset();
      expiry.timer = nullptr;
    }
  } detach{alarm, *expiry};
  internal::TimerRace<T> race = co_await internal::race_timer(timer, std::move(task));
  if (race.task_first) co_return race.task_outcome();
  // The wait ended by anything but our alarm was cancelled from outside, which goes on up.
  if (!expiry->fired) {
    throw boost::system::system_error(race.timer_error ? race.timer_error : boost::asio::error::operation_aborted);
  }
  co_return ZarvyError(ZarvyErrorCode::Timeout, "future has timed out");
}

// ---- The blocking pool ---------------------------------------------------------------------

// Runs f on the blocking pool and resumes the calling task on its own executor with f's
// result; an exception thrown by f is rethrown here. Cancelling the wait resumes the task at
// once with operation_aborted while f runs to its end, its result dropped.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto state = std::make_shared<internal::CompletionState<Stored>>();
  // Held by pointer so that move-only jobs fit in the pool's std::function.
  internal::post_blocking([state, fp = std::make_shared<F>(std::move(f))] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fp)();
        state->complete(std::monostate{});
      } else {
        state->complete((*fp)());
      }
    } catch (...) {
      state->complete_exception(std::current_exception());
    }
  });
  co_await state->wait_async();
  if (std::exception_ptr e = state->take_exception()) std::rethrow_exception(e);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->take());
}

}  // namespace vesk_runtime

#include "vesk_runtime/async_mutex.h"
#include "vesk_runtime/channel.h"
