// The wake list on which an asynchronous state machine parks the tasks that wait for its next
// state change. The owner keeps a StateWaiter inside the state it guards (under its own lock);
// a waiting task takes a waiter under that lock, releases it and awaits; the owner changes its
// state, swaps the StateWaiter out for an empty one under the lock, releases it and wakes the
// taken one.
//
//   // waiting task
//   StateWaiter::Waiter w;
//   { std::lock_guard l(mu_); if (done_) co_return result_; w = waiters_.new_waiter(); }
//   Result r = co_await StateWaiter::wait(std::move(w), [this] { std::lock_guard l(mu_); return result_; });
//   // owner
//   StateWaiter taken;
//   { std::lock_guard l(mu_); done_ = true; std::swap(taken, waiters_); }
//   taken.wake();
//
// A StateWaiter itself is not synchronised (it lives under the owner's lock); wake may be called
// from any thread, and each woken task resumes on its own executor. A StateWaiter dropped
// without wake leaves its waiters parked: owners always wake before they replace or drop one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vesk_base/base/error.h"
#include "vesk_runtime/internal/wait_list.h"
#include "vesk_runtime/task.h"

namespace vesk_runtime {

class StateWaiter {
  struct Token {
    std::mutex mutex;
    bool woken = false;
    internal::WaitList parked;  // the waiting task, while it waits
  };

 public:
  // The waiting side of one wake token. Move-only; empty when default-constructed.
  class Waiter {
   public:
    Waiter() = default;
    // Whether the owner has woken this waiter already.
    bool woken() const {
      if (!token_) return false;
      std::lock_guard lock(token_->mutex);
      return token_->woken;
    }
    explicit operator bool() const { return token_ != nullptr; }

   private:
    friend class StateWaiter;
    explicit Waiter(std::shared_ptr<Token> t) : token_(std::move(t)) {}
    std::shared_ptr<Token> token_;
  };

  StateWaiter() = default;
  StateWaiter(StateWaiter&&) = default;
  StateWaiter& operator=(StateWaiter&&) = default;

  // Appends a fresh token and returns its waiting side.
  Waiter new_waiter() {
    tokens_.push_back(std::make_shared<Token>());
    return Waiter(tokens_.back());
  }

  // Consumes the list: marks every token woken, oldest first, and resumes the task parked on
  // each. Nothing happens for an empty list.
  void wake() {
    std::vector<std::shared_ptr<Token>> tokens = std::move(tokens_);
    tokens_.clear();
    for (const std::shared_ptr<Token>& t : tokens) {
      internal::WaitNode* chain;
      {
        std::lock_guard lock(t->mutex);
        t->woken = true;
        chain = t->parked.take_all();
      }
      internal::complete_all(chain, {});
    }
  }

  bool empty() const { return tokens_.empty(); }
  std::size_t size() const { return tokens_.size(); }

  // Completes when the waiter is woken (at once if it already was) with `state()`'s result.
  // An empty waiter completes at once. Cancellation (abort, timeout) unwinds as usual.
  template <class F>
  static Task<std::invoke_result_t<F&>> wait(Waiter waiter, F state) {
    co_await park_until_woken(waiter.token_);
    co_return state();
  }

  // As wait, but ends early with `abort`'s error when `abort` completes before the waiter is
  // woken. A waiter found woken when either completes wins over the abort.
  template <class F>
  static Task<vesk_base::ZarvyResult<std::invoke_result_t<F&>>> abort_wait(Task<vesk_base::ZarvyError> abort,
                                                                           Waiter waiter, F state) {
    std::shared_ptr<Token> token = waiter.token_;
    if (!is_woken(token)) {
      auto ex = co_await boost::asio::this_coro::executor;
      // co_spawn needs default-constructible results, hence the optional.
      auto aborting = [](Task<vesk_base::ZarvyError> a) -> Task<std::optional<vesk_base::ZarvyError>> {
        co_return co_await std::move(a);
      };
      auto [order, wait_error, abort_error, abort_result] =
          co_await boost::asio::experimental::make_parallel_group(
              boost::asio::co_spawn(ex, park_until_woken(token), boost::asio::deferred),
              boost::asio::co_spawn(ex, aborting(std::move(abort)), boost::asio::deferred))
              .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
      if (!is_woken(token)) {
        if (order[0] == 1 && !abort_error && abort_result) co_return std::move(*abort_result);
        // Neither ended normally: the caller itself is being cancelled.
        if (wait_error) std::rethrow_exception(wait_error);
        if (abort_error) std::rethrow_exception(abort_error);
      }
    }
    co_return state();
  }

 private:
  static bool is_woken(const std::shared_ptr<Token>& t) {
    if (!t) return true;
    std::lock_guard lock(t->mutex);
    return t->woken;
  }

  static Task<void> park_until_woken(std::shared_ptr<Token> t) {
    if (!t) co_return;
    std::unique_lock lock(t->mutex);
    if (t->woken) co_return;
    internal::WaitNode node;
    co_await internal::park(lock, t->parked, node);
  }

  std::vector<std::shared_ptr<Token>> tokens_;
};

}  // namespace vesk_runtime
