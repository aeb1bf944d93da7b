// A non-recursive mutex over a value that catches a relock by the holding thread (fatal, at
// once, where a plain mutex would hang) and logs a hold longer than 30 seconds once.
//
//   ReenterCheckedMutex<State> state{State{}};
//   { auto g = state.lock().unwrap(); g->count += 1; }
//
// A holder that leaves by an exception poisons the mutex: later locks get the poisoned
// result, which gives access to the value but records no owner and starts no tracker.
// A guard must be released on the thread that took it, and never held across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_debug/check/tracker.h"
#include "vesk_debug/thread_id.h"

namespace vesk_debug {

namespace internal {
// The message of a failed inequality check with the caller on both sides.
[[noreturn]] void fatal_relock(uint64_t thread_number);
[[noreturn]] void fatal_empty_owner();
[[noreturn]] void fatal_poisoned();
}  // namespace internal

template <class T>
class ReenterCheckedMutex;

// One hold of a ReenterCheckedMutex; moving keeps the hold, destruction releases it.
template <class T>
class ReenterCheckedMutexGuard {
 public:
  ReenterCheckedMutexGuard(ReenterCheckedMutexGuard&& o) noexcept
      : mutex_(std::exchange(o.mutex_, nullptr)),
        uncaught_at_lock_(o.uncaught_at_lock_),
        owns_record_(o.owns_record_),
        tracker_(std::move(o.tracker_)) {}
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
  friend class ReenterCheckedMutex<T>;
  ReenterCheckedMutexGuard(ReenterCheckedMutex<T>* m, bool owns_record, TimeoutTracker tracker)
      : mutex_(m),
        uncaught_at_lock_(std::uncaught_exceptions()),
        owns_record_(owns_record),
        tracker_(std::move(tracker)) {}

  void release() noexcept {
    if (!mutex_) return;
    if (owns_record_) {
      if (mutex_->owner_.load(std::memory_order_relaxed) == 0) internal::fatal_empty_owner();
      mutex_->owner_.store(0, std::memory_order_relaxed);
    }
    if (std::uncaught_exceptions() > uncaught_at_lock_) {
      mutex_->poisoned_.store(true, std::memory_order_relaxed);
    }
    mutex_->mu_.unlock();
    mutex_ = nullptr;
    tracker_ = TimeoutTracker::none();
  }

  ReenterCheckedMutex<T>* mutex_;
  int uncaught_at_lock_;
  bool owns_record_;
  TimeoutTracker tracker_;
};

// What lock() gives: the guard, or the poisoned result (a guard without owner or tracker).
template <class T>
class ReenterCheckedLockResult {
 public:
  bool is_poisoned() const { return poisoned_; }
  ReenterCheckedMutexGuard<T>& guard() { return guard_; }
  // The guard; a poisoned result is fatal, as every caller in the system treats it.
  ReenterCheckedMutexGuard<T> unwrap() && {
    if (poisoned_) internal::fatal_poisoned();
    return std::move(guard_);
  }

 private:
  friend class ReenterCheckedMutex<T>;
  ReenterCheckedLockResult(bool poisoned, ReenterCheckedMutexGuard<T> g)
      : poisoned_(poisoned), guard_(std::move(g)) {}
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
    if (owner_.load(std::memory_order_relaxed) == me) internal::fatal_relock(me);
    mu_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      return ReenterCheckedLockResult<T>(true, ReenterCheckedMutexGuard<T>(this, false, TimeoutTracker::none()));
    }
    owner_.store(me, std::memory_order_relaxed);
    return ReenterCheckedLockResult<T>(
        false, ReenterCheckedMutexGuard<T>(
                   this, true, TimeoutTracker::named_by_start_time(TimeoutTrackerCategory::Lock, limit)));
  }

 private:
  friend class ReenterCheckedMutexGuard<T>;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  // The holding thread's number, 0 while free. Written only by the holder, so a waiting
  // thread never reads its own number here unless it holds the lock: no false alarms.
  std::atomic<uint64_t> owner_{0};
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
