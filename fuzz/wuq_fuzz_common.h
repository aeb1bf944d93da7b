// What the transport's fuzz targets share: a clock that moves only when the input says so.
#pragma once

#include <chrono>

#include "vesk_base/base/clock.h"

namespace wuq_fuzz {

class FuzzClock final : public vesk_base::Clock {
 public:
  vesk_base::SteadyTime now() const override { return steady_; }
  vesk_base::SystemTime system_now() const override { return system_; }
  void advance(std::chrono::microseconds d) {
    steady_ += d;
    system_ += d;
  }

 private:
  vesk_base::SteadyTime steady_{std::chrono::hours(1)};
  vesk_base::SystemTime system_{std::chrono::hours(24 * 365 * 56)};
};

}  // namespace wuq_fuzz
