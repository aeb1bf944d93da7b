#include "vesk_wuq/stream/package/timer.h"

#include "vesk_wuq/types/grid.h"

namespace vesk_wuq {

PackageStreamTimer::PackageStreamTimer(PackageStream& stream, const vesk_base::Clock& clock, Duration interval)
    : stream_(stream), clock_(clock), interval_(interval) {
  stream_.set_tick_waker(this);
}

PackageStreamTimer::~PackageStreamTimer() { stream_.set_tick_waker(nullptr); }

void PackageStreamTimer::start(std::unique_ptr<vesk_base::Alarm> alarm) {
  std::lock_guard lock(mu_);
  if (alarm_) return;
  alarm_ = std::move(alarm);
  last_ = clock_.now();
  armed_ = true;
  alarm_->set(last_ + interval_);
}

std::optional<PackageStream::Tick> PackageStreamTimer::on_alarm() {
  // Unlocked: a waker that the step runs may write or read, and so wake this timer.
  const PackageStream::Tick tick = stream_.on_timer();
  std::lock_guard lock(mu_);
  if (ended_) return std::nullopt;
  if (tick != PackageStream::Tick::Running) {
    ended_ = true;
    armed_ = false;
    return tick;
  }
  last_ = clock_.now();
  // Read under the lock that wake() takes: what a call changes after this read wakes the timer
  // once it is disarmed.
  if (stream_.idle()) {
    armed_ = false;
  } else {
    alarm_->set(last_ + interval_);
  }
  return std::nullopt;
}

void PackageStreamTimer::wake() {
  std::lock_guard lock(mu_);
  if (!alarm_ || armed_ || ended_) return;
  armed_ = true;
  alarm_->set(next_on_grid(last_, interval_, clock_.now()));
}

bool PackageStreamTimer::armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

}  // namespace vesk_wuq
