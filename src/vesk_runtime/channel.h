// Bounded channels between tasks, safe across the executor's threads. A Channel is a shared
// handle: copies are the same channel, and it lives while any copy or waiting task refers to it.
//
//   Channel<Packet> queue(100);
//   // producers, any number:   VESK_CO_TRY(co_await queue.send(std::move(p)));
//   // the consumer:            while (auto p = co_await queue.receive()) handle(*p);
//   queue.close();              // senders fail from now on; the receiver drains what is queued
//
// send waits while the channel is full (back-pressure) and receive while it is empty; waiters
// are served in arrival order. After close, send fails with MpscSendError, senders still
// waiting fail the same way (their values are dropped), and receive yields the values already
// queued before failing with MpscRecvError.
#pragma once

#include <cstddef>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>


#include "vesk_base/base/error.h"
#include "vesk_runtime/internal/wait_list.h"
#include "vesk_runtime/task.h"

namespace vesk_runtime {

template <class T>
class Channel {
 public:
  // capacity: how many values may be queued without a receiver; 0 counts as 1.
  explicit Channel(std::size_t capacity) : s_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Queues value, waiting while the channel is full. Fails with MpscSendError once closed.
  Task<vesk_base::ZarvyResult<void>> send(T value) {
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    if (s->closed) co_return closed_send();
    if (s->try_put(value, lock)) co_return vesk_base::ZarvyResult<void>{};
    SendNode node;
    node.value.emplace(std::move(value));
    co_await internal::park(lock, s->senders, node);
    // A receiver took the value, or close() woke us with it still here.
    if (node.value) co_return closed_send();
    co_return vesk_base::ZarvyResult<void>{};
  }

  // Queues value if there is room now. On failure value is left untouched: Pending when full,
  // MpscSendError when closed.
  vesk_base::ZarvyResult<void> try_send(T&& value) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return closed_send();
    if (s_->try_put(value, lock)) return {};
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Pending, "channel full");
  }

  // The oldest queued value, waiting while there is none. Fails with MpscRecvError once the
  // channel is closed and drained.
  Task<vesk_base::ZarvyResult<T>> receive() {
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    if (std::optional<T> v = s->try_take(lock)) co_return std::move(*v);
    if (s->closed) co_return closed_receive();
    RecvNode node;
    co_await internal::park(lock, s->receivers, node);
    if (node.value) co_return std::move(*node.value);
    co_return closed_receive();
  }

  // A queued value if there is one: Pending when empty, MpscRecvError when closed and drained.
  vesk_base::ZarvyResult<T> try_receive() {
    std::unique_lock lock(s_->mutex);
    if (std::optional<T> v = s_->try_take(lock)) return std::move(*v);
    if (s_->closed) return closed_receive();
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Pending, "channel empty");
  }

  // Refuses further values and wakes every waiter. Values already queued stay receivable.
  void close() {
    internal::WaitNode* senders;
    internal::WaitNode* receivers;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed) return;
      s_->closed = true;
      senders = s_->senders.take_all();
      receivers = s_->receivers.take_all();
    }
    internal::complete_all(senders, {});
    internal::complete_all(receivers, {});
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }
  // Values queued now (not counting senders still waiting).
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queued();
  }
  std::size_t capacity() const { return s_->capacity; }

 private:
  struct SendNode : internal::WaitNode {
    std::optional<T> value;
  };
  struct RecvNode : internal::WaitNode {
    std::optional<T> value;
  };

  struct State {
    explicit State(std::size_t cap) : capacity(cap), ring(cap) {}

    // The queue is a ring over slots allocated once, so steady traffic allocates nothing.
    std::size_t queued() const { return count; }
    void push(T&& v) {
      ring[(head + count) % capacity].emplace(std::move(v));
      ++count;
    }
    T pop() {
      T v = std::move(*ring[head]);
      ring[head].reset();
      head = (head + 1) % capacity;
      --count;
      return v;
    }

    // Hands value to a waiting receiver or queues it if there is room; on success value is
    // moved from and the lock released. Call with the lock held, channel open.
    bool try_put(T& value, std::unique_lock<std::mutex>& lock) {
      if (auto* r = static_cast<RecvNode*>(receivers.pop_front())) {
        // Receivers wait only while the queue is empty, so the hand-off keeps the order.
        r->value.emplace(std::move(value));
        lock.unlock();
        internal::complete(r, {});
        return true;
      }
      if (count < capacity) {
        push(std::move(value));
        lock.unlock();
        return true;
      }
      return false;
    }

    // Takes the oldest value and refills the queue from the oldest waiting sender; releases
    // the lock when a value was taken. Call with the lock held.
    std::optional<T> try_take(std::unique_lock<std::mutex>& lock) {
      if (count == 0) return std::nullopt;
      std::optional<T> v(pop());
      auto* sender = static_cast<SendNode*>(senders.pop_front());
      if (sender != nullptr) {
        push(std::move(*sender->value));
        sender->value.reset();
      }
      lock.unlock();
      if (sender != nullptr) internal::complete(sender, {});
      return v;
    }

    std::mutex mutex;
    const std::size_t capacity;
    bool closed = false;
    std::vector<std::optional<T>> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    internal::WaitList senders;    // each waits with its value while the queue is full
    internal::WaitList receivers;  // each waits while the queue is empty
  };

  static vesk_base::ZarvyError closed_send() {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::MpscSendError, "channel closed");
  }
  static vesk_base::ZarvyError closed_receive() {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::MpscRecvError, "channel closed");
  }

  std::shared_ptr<State> s_;
};

// A channel holding at most one value: a signal or a single result handed between two tasks.
template <class T>
class OneSlot : public Channel<T> {
 public:
  OneSlot() : Channel<T>(1) {}
};

}  // namespace vesk_runtime
