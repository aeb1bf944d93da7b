// A non-recursive mutex over a value that catches a relock by the holding thread (fatal, at
// once, where a plain mutex would hang) and logs a hold longer than 30 seconds once.
//
//   ReenterCheckedMutex<State> state{State{}};
//   { auto g = state.lock().unwrap(); g->count += 1; }
//
// A holder that leaves by an exception poisons the mutex: later locks get the poisoned
// result, which gives access to the value but records no owner and starts no tracker.
// A guard must be released on the thread that took it, and never held across a co_await.
//
// An uncontended lock and release cost the plain mutex plus a few stores: the hold watch is
// embedded in the mutex and stamped by the timer thread, and no clock is read here.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_debug/check/tracker.h"
#include "vesk_debug/thread_id.h"

namespace vesk_debug {

namespace check_internal {
// The message of a failed inequality check with the caller on both sides.
[[noreturn]] void fatal_relock(uint64_t thread_number);
[[noreturn]] void fatal_empty_owner();
[[noreturn]] void fatal_poisoned();

// std::uncaught_exceptions() without its out-of-line call: the count is the field after the
// caught-exception pointer of the thread's exception globals (the C++ ABI's
// __cxa_eh_globals, shared by libstdc++ and libc++abi), whose address is fixed per thread.
inline constinit thread_local const unsigned int* t_uncaught_count = nullptr;
inline unsigned int uncaught_exception_count() noexcept {
  const unsigned int* p = t_uncaught_count;
  if (!p) [[unlikely]] {
    p = reinterpret_cast<const unsigned int*>(reinterpret_cast<const char*>(abi::__cxa_get_globals()) +
                                              sizeof(void*));
    t_uncaught_count = p;
  }
  return *p;
}
}  // namespace check_internal

template <class T>
class ReenterCheckedMutex;
template <class T>
class ReenterCheckedLockResult;

// One hold of a ReenterCheckedMutex; moving keeps the hold, destruction releases it.
template <class T>
class ReenterCheckedMutexGuard {
 public:
  ReenterCheckedMutexGuard(ReenterCheckedMutexGuard&& o) noexcept
      : mutex_(std::exchange(o.mutex_, nullptr)),
        uncaught_at_lock_(o.uncaught_at_lock_),
        watched_(o.watched_) {}
  ReenterCheckedMutexGuard& operator=(ReenterCheckedMutexGuard&&) = delete;
  ReenterCheckedMutexGuard(const ReenterCheckedMutexGuard&) = delete;
  ~ReenterCheckedMutexGuard() { release(); }

  T& operator*() { return mutex_->value_; }
  const T& operator*() const { return mutex_->value_; }
  T* operator->() { return &mutex_->value_; }
  const T* operator->() const { return &mutex_->value_; }

  friend std::ostream& operator<<(std::ostream& os, const ReenterCheckedMutexGuard& g) {
    return os << *g;
  }

 private:
  friend class ReenterCheckedLockResult<T>;
  // Takes over a mutex already locked by this thread; `watched`: owner recorded, hold armed.
  ReenterCheckedMutexGuard(ReenterCheckedMutex<T>* m, bool watched) noexcept
      : mutex_(m), uncaught_at_lock_(check_internal::uncaught_exception_count()), watched_(watched) {}

  void release() noexcept {
    if (!mutex_) return;
    if (watched_) {
      if (mutex_->owner_.load(std::memory_order_relaxed) == 0) check_internal::fatal_empty_owner();
      mutex_->owner_.store(0, std::memory_order_relaxed);
      // Before the unlock: the next holder arms the same watch.
      mutex_->watch_.disarm();
    }
    if (check_internal::uncaught_exception_count() > uncaught_at_lock_) {
      mutex_->poisoned_.store(true, std::memory_order_relaxed);
    }
    mutex_->mu_.unlock();
    mutex_ = nullptr;
  }

  ReenterCheckedMutex<T>* mutex_;
  unsigned int uncaught_at_lock_;
  bool watched_;
};

// What lock() gives: the guard, or the poisoned result (a guard without owner or tracker).
template <class T>
class ReenterCheckedLockResult {
 public:
  bool is_poisoned() const { return poisoned_; }
  ReenterCheckedMutexGuard<T>& guard() { return guard_; }
  // The guard; a poisoned result is fatal, as every caller in the system treats it.
  ReenterCheckedMutexGuard<T> unwrap() && {
    if (poisoned_) [[unlikely]] check_internal::fatal_poisoned();
    return std::move(guard_);
  }

 private:
  friend class ReenterCheckedMutex<T>;
  ReenterCheckedLockResult(ReenterCheckedMutex<T>* m, bool poisoned) noexcept
      : poisoned_(poisoned), guard_(m, !poisoned) {}
  bool poisoned_;
  ReenterCheckedMutexGuard<T> guard_;
};

template <class T>
class ReenterCheckedMutex {
 public:
  explicit ReenterCheckedMutex(T value) : value_(std::move(value)) {}
  ReenterCheckedMutex(const ReenterCheckedMutex&) = delete;
  ReenterCheckedMutex& operator=(const ReenterCheckedMutex&) = delete;

  // Blocks until this thread holds the lock; a relock by the holding thread is fatal.
  ReenterCheckedLockResult<T> lock() { return lock_with_limit(std::chrono::seconds(30)); }

  // lock() with another hold limit; for tests that cannot wait 30 seconds.
  ReenterCheckedLockResult<T> lock_with_limit(std::chrono::nanoseconds limit) {
    uint64_t me = current_thread_number();
    if (owner_.load(std::memory_order_relaxed) == me) [[unlikely]] check_internal::fatal_relock(me);
    mu_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] return ReenterCheckedLockResult<T>(this, true);
    owner_.store(me, std::memory_order_relaxed);
    watch_.arm(limit.count());
    return ReenterCheckedLockResult<T>(this, false);
  }

 private:
  friend class ReenterCheckedMutexGuard<T>;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  // The holding thread's number, 0 while free. Written only by the holder, so a waiting
  // thread never reads its own number here unless it holds the lock: no false alarms.
  std::atomic<uint64_t> owner_{0};
  check_internal::HoldWatch watch_;
  T value_;
};

}  // namespace vesk_debug

// A guard formats as its value.
template <class T>
struct fmt::formatter<vesk_debug::ReenterCheckedMutexGuard<T>> : fmt::formatter<T> {
  template <class Ctx>
  auto format(const vesk_debug::ReenterCheckedMutexGuard<T>& g, Ctx& ctx) const {
    return fmt::formatter<T>::format(*g, ctx);
  }
};
