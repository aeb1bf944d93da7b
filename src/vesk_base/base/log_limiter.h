// A limiter for the log lines a remote can cause at will (a datagram that does not open, a
// stranger's handshake): at most one line per period, the next one saying how many were held
// back, so a flood costs a line a second and the log still tells that it happened.
//
//   uint64_t held = 0;
//   if (decode_log_.allow(clock.now(), held)) {
//     VESK_LOG_ERROR(kTarget, "decode failed, e={} ({} more not logged)", e, held);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesk_base {

// Thread-safe and lock-free; reads no clock of its own, so tests drive it with a manual one.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  // True when a line may be written now; `suppressed` then holds how many were held back since
  // the last one.
  bool allow(std::chrono::steady_clock::time_point now, uint64_t& suppressed) {
    const int64_t t = now.time_since_epoch().count();
    int64_t next = next_.load(std::memory_order_relaxed);
    if (t < next || !next_.compare_exchange_strong(next, t + period_.count(), std::memory_order_relaxed)) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    suppressed = held_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::atomic<int64_t> next_{0};  // steady ticks before which lines are held back
  std::atomic<uint64_t> held_{0};
};

}  // namespace vesk_base
