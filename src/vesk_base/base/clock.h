// Time as state machines see it: one clock for steady and wall time, and one alarm kind that
// runs a callback at a steady deadline. Protocol state (tunnels, queues, congestion control,
// caches with expiry) reads time only through these, so tests drive it exactly with a manual
// clock (vesk_base/testing/manual_clock.h) and the shell binds it to the worker's timers.
//
//   const vesk_base::Clock& clock = vesk_base::real_clock();
//   auto deadline = clock.now() + std::chrono::seconds(5);
//   std::unique_ptr<vesk_base::Alarm> alarm = alarms.create_alarm([&] { on_timeout(); });
//   alarm->set(deadline);
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vesk_base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A source of the present. Implementations are thread-safe; `now()` never goes backwards.
class Clock {
 public:
  virtual ~Clock() = default;
  // Steady time, for deadlines, time-outs and rates.
  virtual SteadyTime now() const = 0;
  // Wall time, for what is written down or sent (timestamps, expiry of keys between devices).
  virtual SystemTime system_now() const = 0;
};

// The process's real clocks. Lives for the whole process.
const Clock& real_clock();

// One pending callback at a steady deadline. Every implementation lets `set`, `cancel`,
// `is_set` and destruction come from any thread (protocol state is touched by receive threads,
// tasks and timers alike). The callback runs on the owner's thread (a runtime worker, or the
// thread that moves a manual clock), one callback of an alarm at a time, never inside `set` or
// `cancel`, and never starts after `cancel` returned or the alarm was destroyed. A callback
// already running on another thread may still be finishing when `cancel` returns; the workers'
// alarms also wait for it when destroyed, a manual clock's do not. An alarm may be destroyed
// from its own callback.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Arms the alarm for `deadline`, replacing any earlier deadline; a deadline already past fires
  // at the next chance the owner gets.
  virtual void set(SteadyTime deadline) = 0;
  // Disarms the alarm; a no-op when it is not set.
  virtual void cancel() = 0;
  // Whether the alarm is armed and has not fired yet.
  virtual bool is_set() const = 0;
};

// Makes alarms bound to one owner (a worker of the runtime, or a test's manual clock).
class AlarmFactory {
 public:
  virtual ~AlarmFactory() = default;
  // A new, unset alarm that runs `on_fire` each time it fires.
  virtual std::unique_ptr<Alarm> create_alarm(std::function<void()> on_fire) = 0;
  // The clock the alarms' deadlines are read against.
  virtual const Clock& clock() const = 0;
};

// The clock of `owner` (a stack: anything with `alarms()`), taken once while the owner lives,
// so that a part that outlives its owner keeps the owner's time; the real clock without one
// (parts made alone). The owner's clock outlives what the owner made.
template <class Owner>
const Clock& clock_of(const std::shared_ptr<Owner>& owner) {
  return owner ? owner->alarms().clock() : real_clock();
}

}  // namespace vesk_base
