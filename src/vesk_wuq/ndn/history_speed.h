// A short, decaying history of one transfer speed. Its owner feeds it one speed per scheduling
// pass and reports `latest` as the current speed and `average` as the history speed. It has no
// lock of its own: owners read and update it under theirs.
//
//   VESK_TRY(HistorySpeed h, HistorySpeed::create(0, config.ndn.channel.history_speed, now));
//   h.update(bytes_per_second, now + 1'000'000);
//   report(h.latest(), h.average());
//
// Times are zarvy times in microseconds, passed in by the owner.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "vesk_base/base/error.h"
#include "vesk_wuq/config/config.h"

namespace vesk_wuq::ndn {

// Bytes counted over `elapsed_us` as bytes per second, clamped to the u32 range; an interval
// of 0 gives `previous`, so a calculation at the same instant repeats the stored value.
uint32_t speed_of(uint64_t bytes, uint64_t elapsed_us, uint32_t previous);

class HistorySpeed {
 public:
  // Refuses a sample period of 0 (InvalidParam): it has no periods to count.
  static vesk_base::ZarvyResult<HistorySpeed> create(uint32_t initial, const HistorySpeedConfig& config,
                                                     uint64_t now);

  // Records `current` (or, when absent, the newest sample again) once for every whole sample
  // period since the last update, decaying the older samples each time. A time not later than
  // the last update changes nothing.
  void update(std::optional<uint32_t> current, uint64_t when);

  // The newest sample; 0 when there is none.
  uint32_t latest() const;
  // The mean of the samples; 0 when there is none.
  uint32_t average() const;

  uint64_t capacity() const { return capacity_; }
  size_t size() const { return samples_.size(); }
  uint64_t last_update() const { return last_update_; }

 private:
  HistorySpeed(uint64_t capacity, uint64_t period_us, double decay, uint32_t initial, uint64_t now);

  uint64_t capacity_;
  uint64_t period_us_;
  double decay_;
  std::deque<double> samples_;
  uint64_t last_update_;
};

}  // namespace vesk_wuq::ndn
