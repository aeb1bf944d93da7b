// A clock that moves only when a test moves it, and the alarms that fire as it moves.
//
//   vesk_base::testing::ManualClock clock;
//   auto alarm = clock.create_alarm([&] { ++fired; });
//   alarm->set(clock.now() + std::chrono::milliseconds(200));
//   clock.advance(std::chrono::milliseconds(200));  // fires it, on this thread
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vesk_base/base/clock.h"

namespace vesk_base::testing {

// Steady time starts at an arbitrary fixed point, wall time at 2026-01-01 00:00 UTC unless set.
// `now()`, and setting and cancelling alarms, may come from any thread; alarms fire on the thread
// that moves the clock.
class ManualClock final : public Clock, public AlarmFactory {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const override;
  SystemTime system_now() const override;

  std::unique_ptr<Alarm> create_alarm(std::function<void()> on_fire) override;
  const Clock& clock() const override { return *this; }

  // Moves both times forward by `d`, firing every alarm whose deadline falls within it in order
  // of deadline (ties in the order they were set), each with the clock at its deadline. Alarms
  // that callbacks set within the span fire too.
  void advance(std::chrono::steady_clock::duration d);
  // Fires the alarms already due without moving time.
  void fire_due() { advance(std::chrono::steady_clock::duration::zero()); }
  // Sets the wall time alone (steady time never jumps).
  void set_system_now(SystemTime t);
  // The earliest armed deadline, or the latest time point when none is armed.
  SteadyTime next_deadline() const;
  // How many alarms are armed.
  size_t armed_count() const;

 private:
  class ManualAlarm;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk_base::testing
