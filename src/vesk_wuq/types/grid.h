// The grid of a timer that steps every `interval` from a step at `last`: where it steps next once
// woken at `now` after idle time, so that a timer that sleeps while it has nothing to do keeps the
// times of one that never stopped; and GridAlarm, such a timer on an alarm.
//
//   alarm->set(vesk_wuq::next_on_grid(last_step, interval, clock.now()));
//
//   GridAlarm grid(interval);
//   grid.attach(alarms.create_alarm([weak] { ... self->pass(); }), alarms.clock());
//   grid.start(alarms.clock().now() + interval);
//   // in pass(): do the work, then grid.after_pass([&] { return has_work(); });
//   // where work is given: grid.wake();
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "vesk_base/base/clock.h"

namespace vesk_wuq {

// The first step of the grid after `now`: the steps skipped had nothing to do, and one at this very
// instant has run already. At once for a zero interval.
inline vesk_base::SteadyTime next_on_grid(vesk_base::SteadyTime last, std::chrono::nanoseconds interval,
                                          vesk_base::SteadyTime now) {
  auto next = last + interval;
  if (interval > interval.zero() && next <= now) next += interval * ((now - next) / interval + 1);
  return next;
}

// A periodic alarm that sleeps while its owner has nothing for it and, woken, fires on the next
// point of the grid it would have kept. A run of passes starts with start() or begin() and ends
// with stop(); the owner's passes end with after_pass(), whose test of the work left runs under
// the lock wake() takes, so work given after the test wakes the alarm. Thread-safe.
class GridAlarm {
 public:
  explicit GridAlarm(std::chrono::nanoseconds interval) : interval_(interval) {}
  GridAlarm(const GridAlarm&) = delete;
  GridAlarm& operator=(const GridAlarm&) = delete;

  // Takes the alarm whose callback makes the passes, of alarms on `clock` (which outlives this);
  // nothing is armed yet.
  void attach(std::unique_ptr<vesk_base::Alarm> alarm, const vesk_base::Clock& clock) {
    std::lock_guard lock(mu_);
    alarm_ = std::move(alarm);
    clock_ = &clock;
  }
  // Starts a run with the first pass at `first`.
  void start(vesk_base::SteadyTime first) {
    std::lock_guard lock(mu_);
    if (!alarm_) return;
    running_ = true;
    armed_ = true;
    last_ = clock_->now();
    alarm_->set(first);
  }
  // Starts a run whose first pass the caller makes now; false when a run is under way.
  bool begin() {
    std::lock_guard lock(mu_);
    if (!alarm_ || running_) return false;
    running_ = true;
    armed_ = true;
    last_ = clock_->now();
    return true;
  }
  // Ends the run; false when none was under way.
  bool stop() {
    std::lock_guard lock(mu_);
    const bool was = running_;
    running_ = false;
    armed_ = false;
    return was;
  }
  // After a pass: the next one an interval on while `has_work()` holds, else asleep until woken.
  // True when armed again.
  template <class HasWork>
  bool after_pass(HasWork&& has_work) {
    std::lock_guard lock(mu_);
    if (!alarm_ || !running_) return false;
    last_ = clock_->now();
    armed_ = has_work();
    if (armed_) alarm_->set(last_ + interval_);
    return armed_;
  }
  // Arms the run's next point of the grid if it sleeps.
  void wake() {
    std::lock_guard lock(mu_);
    if (!alarm_ || !running_ || armed_) return;
    armed_ = true;
    alarm_->set(next_on_grid(last_, interval_, clock_->now()));
  }
  // Set, or firing and yet to decide whether to pass again.
  bool armed() const {
    std::lock_guard lock(mu_);
    return armed_;
  }

 private:
  const std::chrono::nanoseconds interval_;
  mutable std::mutex mu_;
  std::unique_ptr<vesk_base::Alarm> alarm_;
  const vesk_base::Clock* clock_ = nullptr;
  bool running_ = false;
  bool armed_ = false;
  vesk_base::SteadyTime last_{};
};

}  // namespace vesk_wuq
