#include "vesk_runtime/async_mutex.h"

#include <utility>

namespace vesk_runtime {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    mutex_ = std::exchange(o.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
}

Task<AsyncMutexGuard> AsyncMutex::lock() {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    co_return AsyncMutexGuard(this);
  }
  internal::WaitNode node;
  // Woken only by unlock(), which leaves locked_ set: ownership passes to us directly.
  co_await internal::park(lock, waiters_, node);
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void AsyncMutex::unlock() {
  internal::WaitNode* next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop_front();
    if (next == nullptr) locked_ = false;
  }
  if (next != nullptr) internal::complete(next, {});
}

}  // namespace vesk_runtime
