// The one suspension primitive under the join handles, the blocking pool, the mutex and the
// channels: a coroutine parks a WaitNode (living in its own frame) on a WaitList guarded by the
// owner's std::mutex, and whoever satisfies the wait unlinks the node under that mutex and
// completes it off-lock. Completion always goes through the waiter's own executor, so a waiter
// resumes on its strand no matter which thread woke it.
//
//   std::unique_lock lock(mutex_);
//   if (ready) return;                         // fast path: no suspension
//   co_await internal::park(lock, waiters_, node);   // throws operation_aborted if cancelled
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vesk_runtime/task.h"

namespace vesk_runtime::internal {

// A parked operation's completion handler, type-erased. (Boost 1.81's any_completion_handler
// recurses without end in its move assignment, so it is not used.)
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class H>
  explicit WaitHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Invokes and releases the handler.
  void operator()(boost::system::error_code ec) && {
    std::unique_ptr<Base> impl = std::move(impl_);
    impl->invoke(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

class WaitList;

// One suspended operation. Owned by the awaiting coroutine's frame, which stays alive until the
// node's handler has run; the list only links it.
struct WaitNode {
  WaitHandler handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
};

// Intrusive FIFO of parked nodes. Not synchronised: every call is made under the owner's mutex.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  void push_back(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) tail_->next = n; else head_ = n;
    tail_ = n;
    n->linked = true;
    ++size_;
  }

  // Unlinks n; returns false if it was no longer linked (already woken).
  bool remove(WaitNode* n) {
    if (!n->linked) return false;
    if (n->prev != nullptr) n->prev->next = n->next; else head_ = n->next;
    if (n->next != nullptr) n->next->prev = n->prev; else tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
    --size_;
    return true;
  }

  WaitNode* front() const { return head_; }

  // Unlinks and returns the oldest node, or nullptr.
  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n != nullptr) remove(n);
    return n;
  }

  // Unlinks every node and returns them chained through `next` (oldest first). An unlinked
  // node's `next` is read by nobody else, so the chain may be walked after the mutex is released.
  WaitNode* take_all() {
    WaitNode* first = head_;
    for (WaitNode* n = head_; n != nullptr; n = n->next) {
      n->linked = false;
      n->prev = nullptr;
    }
    head_ = tail_ = nullptr;
    size_ = 0;
    return first;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Resumes an unlinked node's coroutine with ec, through its executor. Call without holding the
// owner's mutex. The node must not be touched by the caller afterwards.
inline void complete(WaitNode* n, boost::system::error_code ec) {
  boost::asio::post(n->executor, [n, ec]() mutable {
    // The slot belongs to the waiting coroutine and is only touched from its executor; clearing
    // it here keeps a later cancellation from reaching a node whose frame is gone.
    if (n->slot.is_connected()) n->slot.clear();
    WaitHandler h = std::move(n->handler);
    std::move(h)(ec);  // may destroy the frame holding *n
  });
}

// Completes every node of a chain from WaitList::take_all.
inline void complete_all(WaitNode* chain, boost::system::error_code ec) {
  while (chain != nullptr) {
    WaitNode* next = chain->next;  // read before completion may free the node
    complete(chain, ec);
    chain = next;
  }
}

// Cancellation of a parked node: unlink it if nobody woke it yet and resume it with
// operation_aborted. A node already woken completes normally.
struct CancelParked {
  CancelParked(std::mutex* m, WaitList* l, WaitNode* n) : mutex(m), list(l), node(n) {}
  std::mutex* mutex;
  WaitList* list;
  WaitNode* node;
  void operator()(boost::asio::cancellation_type_t type) const {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
      return;
    }
    bool removed;
    {
      std::lock_guard lock(*mutex);
      removed = list->remove(node);
    }
    if (removed) complete(node, boost::asio::error::operation_aborted);
  }
};

// Parks node on list and suspends until it is completed. `lock` holds the owner's mutex on
// entry; it is released once the node is linked. Throws boost::system::system_error
// (operation_aborted) when the wait is cancelled.
inline Task<void> park(std::unique_lock<std::mutex>& lock, WaitList& list, WaitNode& node) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [&](auto handler) {
        node.executor = boost::asio::get_associated_executor(handler);
        node.slot = boost::asio::get_associated_cancellation_slot(handler);
        node.handler = WaitHandler(std::move(handler));
        list.push_back(&node);
        // Emplaced under the mutex: a cancellation cannot observe a half-parked node.
        if (node.slot.is_connected()) node.slot.template emplace<CancelParked>(lock.mutex(), &list, &node);
        lock.unlock();
      },
      boost::asio::use_awaitable);
}

}  // namespace vesk_runtime::internal
