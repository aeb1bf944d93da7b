#include "vesk_wuq/stream/package/timer.h"

namespace vesk_wuq {

PackageStreamTimer::PackageStreamTimer(PackageStream& stream, const vesk_base::Clock& clock, Duration interval)
    : stream_(stream), clock_(clock), interval_(interval), grid_(interval) {
  stream_.set_tick_waker(this);
}

PackageStreamTimer::~PackageStreamTimer() { stream_.set_tick_waker(nullptr); }

void PackageStreamTimer::start(std::unique_ptr<vesk_base::Alarm> alarm) {
  if (started_) return;
  started_ = true;
  grid_.attach(std::move(alarm), clock_);
  grid_.start(clock_.now() + interval_);
}

std::optional<PackageStream::Tick> PackageStreamTimer::on_alarm() {
  // Unlocked: a waker that the step runs may write or read, and so wake this timer.
  const PackageStream::Tick tick = stream_.on_timer();
  if (tick != PackageStream::Tick::Running) {
    if (!grid_.stop()) return std::nullopt;  // ended already
    return tick;
  }
  grid_.after_pass([this] { return !stream_.idle(); });
  return std::nullopt;
}

void PackageStreamTimer::wake() { grid_.wake(); }

bool PackageStreamTimer::armed() const { return grid_.armed(); }

}  // namespace vesk_wuq
