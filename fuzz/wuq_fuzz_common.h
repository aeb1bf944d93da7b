// What the transport's fuzz targets share: a clock that moves only when the input says so, and
// a reader that takes the input a byte or a run at a time, giving zeros once it is used up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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

struct InputReader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::vector<uint8_t> take(size_t want) {
    const size_t k = want < n ? want : n;
    std::vector<uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
};

}  // namespace wuq_fuzz
