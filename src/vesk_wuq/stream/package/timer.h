// The timer of a package stream on alarms, armed only while the stream has something for it:
// a step every `stream.package.timer_interval` while blocks wait for their acknowledgement, an
// acknowledgement is owed, a read may time out, a held-back package waits or an end is to be
// reported; none while the stream is idle. Steps keep the times of a timer that never stops:
// one woken after idle time steps next where the interval's grid from its last step falls.
//
//   PackageStreamTimer timer(stream, alarms.clock(), config.package.timer_interval);
//   timer.start(alarms.create_alarm([weak] { if (auto self = weak.lock()) self->on_alarm(); }));
//   // in on_alarm: if (auto end = timer.on_alarm()) { ... break or shut down the container ... }
#pragma once

#include <memory>
#include <optional>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/package/stream.h"
#include "vesk_wuq/types/grid.h"

namespace vesk_wuq {

class PackageStreamTimer final : public PackageStream::TickWaker {
 public:
  // `stream` and `clock` (the alarms' own) must outlive the timer.
  PackageStreamTimer(PackageStream& stream, const vesk_base::Clock& clock, Duration interval);
  ~PackageStreamTimer() override;
  PackageStreamTimer(const PackageStreamTimer&) = delete;
  PackageStreamTimer& operator=(const PackageStreamTimer&) = delete;

  // Takes the alarm that calls `on_alarm` (its maker keeps the stream alive while it runs); the
  // first step is one interval from now. Once only.
  void start(std::unique_ptr<vesk_base::Alarm> alarm);
  // One step of the stream; the stream's end (Break or Shutdown) once, after which no step runs.
  std::optional<PackageStream::Tick> on_alarm();
  // Arms the next step of the grid if none is armed.
  void wake() override;
  bool armed() const;

 private:
  PackageStream& stream_;
  const vesk_base::Clock& clock_;
  const Duration interval_;
  GridAlarm grid_;
  bool started_ = false;  // a second start() is ignored
};

}  // namespace vesk_wuq
