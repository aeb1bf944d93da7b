// Spaces sends by a rate: a packet may leave now, or at a later steady instant. Built switched
// off by the package stream (its sends are then never delayed); a stream setting may switch
// it on.
//
//   Pacer pacer(clock.now(), 12920, 1292, /*enabled=*/false);
//   pacer.set_rate(cc.rate());
//   if (auto at = pacer.send(1292, clock.now())) hold_until(*at);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vesk_base/base/clock.h"

namespace vesk_wuq {

class Pacer {
 public:
  Pacer(vesk_base::SteadyTime now, uint64_t capacity, uint64_t mss, bool enabled);

  // Absent: the packet of `size` bytes may leave now; else the instant it may leave.
  std::optional<vesk_base::SteadyTime> send(uint64_t size, vesk_base::SteadyTime now);

  uint64_t rate() const { return rate_; }
  void set_rate(uint64_t rate) { rate_ = rate; }
  uint64_t mss() const { return mss_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }

 private:
  vesk_base::SteadyTime window_start_;
  vesk_base::SteadyTime next_send_;
  std::chrono::nanoseconds pending_delay_{0};
  std::optional<uint64_t> last_size_;
  uint64_t capacity_;
  uint64_t bytes_in_window_ = 0;
  uint64_t rate_ = 0;
  uint64_t mss_;
  bool enabled_;
};

}  // namespace vesk_wuq
