// Watches one stretch of work: if a TimeoutTracker is still alive when its limit has passed,
// one error line names the stretch. The stretch itself is never interrupted.
//
//   { auto t = TimeoutTracker::new_scope("stream.cc:120", std::chrono::seconds(5)); read(); }
//
// Every tracker of the process shares one timer thread, started by the first tracker. A
// dropped tracker's entry is removed at once, so memory follows the number of live trackers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk_debug {

enum class TimeoutTrackerCategory : uint8_t { EnterLock = 0, Lock = 1, Scope = 2 };

std::string_view timeout_tracker_category_text(TimeoutTrackerCategory c);

namespace internal {
struct TrackerSlot;
}

class TimeoutTracker {
 public:
  // An unarmed tracker that watches nothing (what a poisoned lock carries).
  static TimeoutTracker none() { return TimeoutTracker(); }
  // Arms a tracker named `name`; fatal when `limit` is beyond the clock's range.
  TimeoutTracker(TimeoutTrackerCategory category, std::string name, std::chrono::nanoseconds limit);
  static TimeoutTracker new_scope(std::string_view name, std::chrono::nanoseconds limit);
  // Arms a tracker named by the local time of this call in RFC 3339 form. The text is made
  // only when the limit passes, which keeps the per-lock cost to a clock read.
  static TimeoutTracker named_by_start_time(TimeoutTrackerCategory category,
                                            std::chrono::nanoseconds limit);

  TimeoutTracker(TimeoutTracker&& o) noexcept;
  TimeoutTracker& operator=(TimeoutTracker&& o) noexcept;
  TimeoutTracker(const TimeoutTracker&) = delete;
  TimeoutTracker& operator=(const TimeoutTracker&) = delete;
  // Cancels the entry: its line is no longer written.
  ~TimeoutTracker();

  TimeoutTrackerCategory category() const { return category_; }
  // The tracker's name (for a start-time tracker, formatted now).
  std::string name() const;

 private:
  TimeoutTracker() = default;
  void cancel() noexcept;

  TimeoutTrackerCategory category_ = TimeoutTrackerCategory::Scope;
  std::unique_ptr<std::string> name_;  // general entries only; a lock's name is its start time
  int64_t start_ns_ = 0;              // start-time trackers only
  internal::TrackerSlot* slot_ = nullptr;  // fast entry of the creating thread, if any
  uint64_t slot_state_ = 0;
  uint64_t entry_id_ = 0;             // general entry, if any
};

}  // namespace vesk_debug
