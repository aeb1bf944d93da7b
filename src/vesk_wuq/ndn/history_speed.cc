/*
 * Turns byte counts into rates and keeps a window of samples, one for each whole period that
 * passed. create fixes the window's length as a number of samples; update ages what is held and
 * appends. Samples stay doubles, so repeated decay keeps fractions, and are cut to u32 only when
 * read.
 */
#include "vesk_wuq/ndn/history_speed.h"

#include <algorithm>
#include <chrono>

namespace vesk_wuq::ndn {

namespace {

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

uint64_t micros(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

uint32_t speed_of(uint64_t bytes, uint64_t elapsed_us, uint32_t previous) {
  if (elapsed_us == 0) return previous;
  return clamp_u32(static_cast<double>(bytes) * 1'000'000.0 / static_cast<double>(elapsed_us));
}

vesk_base::ZarvyResult<HistorySpeed> HistorySpeed::create(uint32_t initial,
                                                          const HistorySpeedConfig& config,
                                                          uint64_t now) {
  const uint64_t period = micros(config.atomic_interval);
  if (period == 0) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidParam,
                                 "speed history sample period is 0");
  }
  // Whole periods only: a 500 ms window over a 1 s period has capacity 0 and holds no sample after
  // an update that moves time on.
  return HistorySpeed(micros(config.expire) / period, period, config.attenuation, initial, now);
}

HistorySpeed::HistorySpeed(uint64_t capacity, uint64_t period_us, double decay, uint32_t initial,
                           uint64_t now)
    : capacity_(capacity), period_us_(period_us), decay_(decay), last_update_(now) {
  samples_.push_back(initial);
}

void HistorySpeed::update(std::optional<uint32_t> current, uint64_t when) {
  const double value = current ? *current : latest();
  if (last_update_ >= when) return;
  uint64_t n = (when - last_update_) / period_us_;
  if (n > capacity_) {
    samples_.clear();
    n = capacity_;
  }
  // With decay 0.5, [800] updated with 1000 over two periods becomes [400, 1000], then [200, 500,
  // 1000], averaging 566.
  for (uint64_t i = 0; i < n; ++i) {
    for (double& s : samples_) s *= decay_;
    samples_.push_back(value);
    if (samples_.size() > capacity_) samples_.pop_front();
  }
  if (capacity_ == 0) samples_.clear();
  // The remainder is not carried over: with a 1 s period, an update after 2.5 s adds two samples
  // and counting restarts from 2.5 s.
  last_update_ = when;
}

uint32_t HistorySpeed::latest() const { return samples_.empty() ? 0 : clamp_u32(samples_.back()); }

uint32_t HistorySpeed::average() const {
  if (samples_.empty()) return 0;
  double sum = 0;
  for (double s : samples_) sum += s;
  return clamp_u32(sum / static_cast<double>(samples_.size()));
}

}  // namespace vesk_wuq::ndn
