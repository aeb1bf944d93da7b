// Watches one stretch of work: if a TimeoutTracker is still alive when its limit has passed,
// one error line names the stretch. The stretch itself is never interrupted.
//
//   { auto t = TimeoutTracker::new_scope("stream.cc:120", std::chrono::seconds(5)); read(); }
//
// Every tracker of the process shares one timer thread, started by the first tracker. A
// dropped tracker's entry is removed at once, so memory follows the number of live trackers.
// Lock holds are watched more cheaply through a HoldWatch embedded in each checked mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk_debug {

enum class TimeoutTrackerCategory : uint8_t { EnterLock = 0, Lock = 1, Scope = 2 };

std::string_view timeout_tracker_category_text(TimeoutTrackerCategory c);

class TimeoutTracker {
 public:
  // An unarmed tracker that watches nothing.
  static TimeoutTracker none() { return TimeoutTracker(); }
  // Arms a tracker named `name`; fatal when `limit` is beyond the clock's range.
  TimeoutTracker(TimeoutTrackerCategory category, std::string name, std::chrono::nanoseconds limit);
  static TimeoutTracker new_scope(std::string_view name, std::chrono::nanoseconds limit);

  TimeoutTracker(TimeoutTracker&& o) noexcept;
  TimeoutTracker& operator=(TimeoutTracker&& o) noexcept;
  TimeoutTracker(const TimeoutTracker&) = delete;
  TimeoutTracker& operator=(const TimeoutTracker&) = delete;
  // Cancels the entry: its line is no longer written.
  ~TimeoutTracker();

  TimeoutTrackerCategory category() const { return category_; }
  const std::string& name() const;

 private:
  TimeoutTracker() = default;
  void cancel() noexcept;

  TimeoutTrackerCategory category_ = TimeoutTrackerCategory::Scope;
  std::unique_ptr<std::string> name_;
  uint64_t entry_id_ = 0;  // the timer's entry, 0 when unarmed
};

namespace check_internal {

// The hold watch of one checked mutex, registered with the timer for the mutex's lifetime.
// Arming costs two plain stores and no clock read: the timer thread stamps a hold with its own
// clock the first time a scan sees it, so the start it reports (and the line's due time) may
// be late by one scan period, never early.
class HoldWatch {
 public:
  HoldWatch();
  ~HoldWatch();
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;

  // Holder only, with the mutex held.
  void arm(int64_t limit_ns) noexcept {
    if (!timer_started_.load(std::memory_order_relaxed)) start_timer();
    uint64_t s = seq_.load(std::memory_order_relaxed);
    // Orders the previous disarm before the limit store, for the scanner's re-check of seq_.
    std::atomic_thread_fence(std::memory_order_release);
    limit_ns_.store(limit_ns, std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_release);
  }
  // Holder only, before the mutex is released.
  void disarm() noexcept { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  friend struct HoldScan;
  static void start_timer() noexcept;
  static std::atomic<bool> timer_started_;

  // Odd while a hold is watched; each hold has its own value. Written by the holder only.
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> limit_ns_{0};
  // The timer thread's own view, under the registry lock.
  uint64_t seen_seq_ = 0;
  int64_t seen_ns_ = 0;
  bool fired_ = false;
  HoldWatch* prev_ = nullptr;
  HoldWatch* next_ = nullptr;
};

}  // namespace check_internal
}  // namespace vesk_debug
