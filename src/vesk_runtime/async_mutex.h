// The asynchronous mutex: a task waiting for it suspends instead of blocking its worker, and it
// may be held across co_await (a std::mutex must not be). Waiters get the lock in arrival
// order; an unlock hands it straight to the oldest waiter, so no newcomer can overtake.
//
//   AsyncMutex mutex;
//   Task<void> f() {
//     AsyncMutexGuard guard = co_await mutex.lock();
//     co_await write_both_halves();    // no other holder meanwhile
//   }                                  // unlocked here
#pragma once

#include <mutex>
#include <optional>


#include "vesk_runtime/internal/wait_list.h"
#include "vesk_runtime/task.h"

namespace vesk_runtime {

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when destroyed. Move-only.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(o.mutex_) { o.mutex_ = nullptr; }
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  // Releases the lock early; later calls do nothing.
  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncMutex* mutex_ = nullptr;
};

// Must outlive every guard and every waiting lock() call.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is ours. Cancelling the wait gives up the place in the queue
  // (operation_aborted, as for any awaited operation).
  Task<AsyncMutexGuard> lock();
  // The lock if it is free and nobody waits for it.
  std::optional<AsyncMutexGuard> try_lock();
  bool is_locked() const;

 private:
  friend class AsyncMutexGuard;
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  internal::WaitList waiters_;
};

}  // namespace vesk_runtime
