/*
 * Groups packets and spaces the groups by rate: when a group closes, its bytes divided by the rate
 * become a delay charged to the next packet. A paced send counts its bytes on every call, so call
 * it once per packet; a zero rate resets the grouping and lets the packet go.
 */
#include "vesk_wuq/cc/pacing.h"

#include <algorithm>

#include "vesk_wuq/cc/saturating.h"

namespace vesk_wuq {

namespace {
std::chrono::nanoseconds seconds_as_nanos(double s) {
  return std::chrono::nanoseconds(saturating_cast<int64_t>(s * 1e9));
}
}  // namespace

Pacer::Pacer(vesk_base::SteadyTime now, uint64_t capacity, uint64_t mss, bool enabled)
    : window_start_(now), next_send_(now), capacity_(capacity), mss_(mss), enabled_(enabled) {}

std::optional<vesk_base::SteadyTime> Pacer::send(uint64_t size, vesk_base::SteadyTime now) {
  if (!enabled_) return std::nullopt;
  if (rate_ == 0) {
    bytes_in_window_ = 0;
    window_start_ = now;
    next_send_ = std::max(next_send_, now);
    last_size_.reset();
    pending_delay_ = std::chrono::nanoseconds(0);
    return std::nullopt;
  }
  if (pending_delay_.count() != 0) {
    next_send_ = std::max(next_send_, now) + pending_delay_;
    pending_delay_ = std::chrono::nanoseconds(0);
  }
  const double rate = static_cast<double>(rate_);
  const auto window = seconds_as_nanos(static_cast<double>(capacity_) / rate);
  bool size_rule = true;
  if (now - window_start_ > window) {
    window_start_ = now;
    next_send_ = std::max(next_send_, now);
    pending_delay_ = std::chrono::nanoseconds(0);
    bytes_in_window_ = size;
    size_rule = false;
  } else {
    bytes_in_window_ += size;
  }
  // A size change closes the group, except for a packet that has just opened a new window.
  const bool size_changed = size_rule && last_size_ && *last_size_ != size;
  last_size_ = size;
  if (bytes_in_window_ >= capacity_ || size_changed) {
    // Capacity 12920 at 1292000 bytes per second: the tenth 1292-byte packet closes the group, and
    // the eleventh is held 10 ms.
    pending_delay_ = seconds_as_nanos(static_cast<double>(bytes_in_window_) / rate);
    bytes_in_window_ = 0;
    window_start_ = now;
    last_size_.reset();
  }
  if (next_send_ > now) return next_send_;
  return std::nullopt;
}

}  // namespace vesk_wuq
