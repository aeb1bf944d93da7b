// Alarms on a worker's timer: the runtime's side of the clock and alarm interface, for the
// shell that drives protocol state. Each alarm is a steady_timer on one worker's context, and
// its callback runs on that worker.
//
//   vesk_runtime::WorkerAlarmFactory alarms(vesk_runtime::executor());  // on the owning worker
//   auto alarm = alarms.create_alarm([&] { on_timeout(); });
//   alarm->set(alarms.clock().now() + std::chrono::milliseconds(200));
//
// An alarm may be set, cancelled and destroyed from any thread: on its worker the timer is
// armed at once, elsewhere the work is posted to the worker. Its callback never runs inside set
// or cancel, and never starts after cancel returned or the alarm was destroyed (from another
// thread, a callback already running on the worker may still be finishing).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "vesk_base/base/clock.h"

namespace vesk_runtime {

class WorkerAlarmFactory final : public vesk_base::AlarmFactory {
 public:
  // Alarms on `ex`'s context; deadlines are read against the real steady clock.
  explicit WorkerAlarmFactory(boost::asio::io_context::executor_type ex) : ex_(ex) {}

  std::unique_ptr<vesk_base::Alarm> create_alarm(std::function<void()> on_fire) override;
  const vesk_base::Clock& clock() const override { return vesk_base::real_clock(); }

 private:
  boost::asio::io_context::executor_type ex_;
};

}  // namespace vesk_runtime
