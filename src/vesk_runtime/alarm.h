// Alarms on a worker's timer: the runtime's side of the clock and alarm interface, for the
// shell that drives protocol state (a transport stack's tunnels, streams and sessions). The
// alarms of one factory share one steady_timer on one worker's context, and their callbacks run
// on that worker.
//
//   vesk_runtime::WorkerAlarmFactory alarms;  // on the next worker in turn
//   auto alarm = alarms.create_alarm([&] { on_timeout(); });
//   alarm->set(alarms.clock().now() + std::chrono::milliseconds(200));
//
// An alarm may be set, cancelled and destroyed from any thread: on its worker the timer is
// armed at once, elsewhere the work is posted to the worker. Protocol state written for a
// thread of alarms of its own relies on what follows, so it holds here too:
// - the callbacks of one factory run one at a time, in order of deadline (ties in the order
//   they were set), never inside set or cancel, and never start after cancel returned or the
//   alarm was destroyed;
// - an alarm destroyed on another thread while its callback runs waits for the callback to
//   return, so what the callback reads may go right after; destroyed from its own callback (or
//   another callback of its factory), it does not wait;
// - once the runtime shuts down, the factory's alarms fall silent: setting, cancelling and
//   destroying them stays safe, and nothing fires any more.
// A callback must not block: it holds its worker, and every later alarm of its factory.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "vesk_base/base/clock.h"

namespace vesk_runtime {

namespace internal {
struct AlarmQueue;
}  // namespace internal

class WorkerAlarmFactory final : public vesk_base::AlarmFactory {
 public:
  // Alarms on `ex`'s context; deadlines are read against the real steady clock.
  explicit WorkerAlarmFactory(boost::asio::io_context::executor_type ex);
  // Alarms on the next worker in turn (starts the runtime).
  WorkerAlarmFactory();
  // Alarms still set never fire. Waits for a callback running on another thread; inside one of
  // its own callbacks, it returns at once.
  ~WorkerAlarmFactory() override;
  WorkerAlarmFactory(const WorkerAlarmFactory&) = delete;
  WorkerAlarmFactory& operator=(const WorkerAlarmFactory&) = delete;

  std::unique_ptr<vesk_base::Alarm> create_alarm(std::function<void()> on_fire) override;
  const vesk_base::Clock& clock() const override { return vesk_base::real_clock(); }

 private:
  std::shared_ptr<internal::AlarmQueue> queue_;
};

}  // namespace vesk_runtime
