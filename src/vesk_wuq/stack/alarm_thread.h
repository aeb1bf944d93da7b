// Alarms on a thread of their own, for protocol state touched from many threads (receive
// threads, tasks, timers): set and cancel from any thread, callbacks on the alarm thread one at
// a time, in order of deadline. An alarm may be destroyed from its own callback; destroyed
// elsewhere, it waits for a running callback.
//
//   vesk_wuq::ThreadAlarms alarms;
//   auto a = alarms.create_alarm([] { ... });
//   a->set(alarms.clock().now() + std::chrono::milliseconds(200));
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vesk_base/base/clock.h"

namespace vesk_wuq {

class ThreadAlarms final : public vesk_base::AlarmFactory {
 public:
  ThreadAlarms();
  ~ThreadAlarms() override;
  std::unique_ptr<vesk_base::Alarm> create_alarm(std::function<void()> on_fire) override;
  const vesk_base::Clock& clock() const override { return vesk_base::real_clock(); }

 private:
  class ThreadAlarm;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vesk_wuq
