// The meeting point of a running piece of work (a spawned task or a blocking job) and the ones
// waiting for its result: set once, awaited by any number of tasks, waited for by plain threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "vesk_base/base/error.h"
#include "vesk_runtime/internal/wait_list.h"
#include "vesk_runtime/task.h"

namespace vesk_runtime {

template <class T>
struct IsZarvyResult : std::false_type {};
template <class T>
struct IsZarvyResult<vesk_base::ZarvyResult<T>> : std::true_type {};

// What waiting for a task of result T gives: T itself when T already is a ZarvyResult (an abort
// or failure folds into its error), else ZarvyResult<T>.
template <class T>
using JoinResult = std::conditional_t<IsZarvyResult<T>::value, T, vesk_base::ZarvyResult<T>>;

namespace internal {

// Where a spawned task or a blocking job leaves its outcome. Lives while the work or any handle
// refers to it.
template <class R>
class CompletionState {
 public:
  // Sets the outcome once (later calls are ignored) and wakes every waiter.
  void complete(R result) { finish(std::move(result), nullptr); }
  void complete_exception(std::exception_ptr e) { finish(std::nullopt, std::move(e)); }

  bool is_done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Suspends until the outcome is set; throws operation_aborted if the wait is cancelled (the
  // work itself goes on).
  Task<void> wait_async() {
    std::unique_lock lock(mutex_);
    if (done_) co_return;
    WaitNode node;
    co_await park(lock, waiters_, node);
  }

  // Blocks the calling thread until the outcome is set.
  void wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

  // Moves the outcome out; nullopt if it was taken before. Call after a wait.
  std::optional<R> take() {
    std::lock_guard lock(mutex_);
    std::optional<R> r = std::move(result_);
    result_.reset();
    return r;
  }
  std::exception_ptr take_exception() {
    std::lock_guard lock(mutex_);
    return std::exchange(exception_, nullptr);
  }

 private:
  void finish(std::optional<R> result, std::exception_ptr e) {
    WaitNode* woken;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      result_ = std::move(result);
      exception_ = std::move(e);
      woken = waiters_.take_all();
    }
    cv_.notify_all();
    complete_all(woken, {});
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<R> result_;
  std::exception_ptr exception_;
  WaitList waiters_;
};

// What cancelling a running task needs, owned by the task itself (its frame and its completion
// handler) and only weakly by its handles, so that it, and the strand it holds, are gone soon
// after the task ends, whatever handles remain. Also the task's link in the runtime's list.
struct TaskControl : std::enable_shared_from_this<TaskControl> {
  boost::asio::cancellation_signal signal;  // emitted on the task's strand only
  boost::asio::any_io_executor strand;
  std::atomic<bool> abort_requested{false};
  TaskControl* prev = nullptr;  // the runtime's task list, under its lock
  TaskControl* next = nullptr;

  // Asks the task to stop (once): the operation it awaits fails with operation_aborted.
  void request_abort();
};

// Enters a task into the running runtime's list, which shutdown() cancels; and removes it.
void register_task(TaskControl* task);
void unregister_task(TaskControl* task);

// A spawned task's result, shared by the task and its handles.
template <class T>
struct JoinState : CompletionState<JoinResult<T>> {
  std::weak_ptr<TaskControl> control;
};

}  // namespace internal
}  // namespace vesk_runtime
