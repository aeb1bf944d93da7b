/*
 * Converts between wall-clock points and zarvy time, with one replaceable clock behind the current
 * time.
 */
#include "vesk_base/base/time.h"

#include <atomic>
#include <limits>

namespace vesk_base {
namespace {

// Null while the real clock is read: the common case stays one load and a clock read.
std::atomic<const Clock*> g_test_clock{nullptr};

}  // namespace

uint64_t system_time_to_zarvy_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since.count() < 0) return kZarvyUnixOffsetMicros;
  // On a nanosecond clock, 2.0000015 seconds past the epoch splits into 2 seconds and 1500
  // nanoseconds, giving 2000001 microseconds plus the offset.
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000000ULL +
         static_cast<uint64_t>(nanos.count()) / 1000ULL + kZarvyUnixOffsetMicros;
}

uint64_t zarvy_time_now() {
  // The pointer is loaded once, so a reset between the test and the call cannot yield null.
  // Acquire pairs with the release store in set_test_clock, making the clock's earlier setup
  // visible here.
  const Clock* test = g_test_clock.load(std::memory_order_acquire);
  return system_time_to_zarvy_time(test ? test->system_now() : std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point zarvy_time_to_system_time(uint64_t zarvy_time) {
  using namespace std::chrono;
  using Clock = system_clock;
  if (zarvy_time <= kZarvyUnixOffsetMicros) return Clock::time_point{};
  uint64_t d = zarvy_time - kZarvyUnixOffsetMicros;
  // Times from peers can exceed the clock's range; converting those would overflow.
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(duration_cast<seconds>(Clock::duration::max()).count()) - 1;
  uint64_t secs = d / 1000000ULL;
  // The limit is one second below the clock's whole seconds, which leaves room for the fraction
  // added next.
  if (secs > kMaxSecs) return Clock::time_point::max();
  auto since = duration_cast<Clock::duration>(seconds(static_cast<int64_t>(secs))) +
               duration_cast<Clock::duration>(nanoseconds(static_cast<int64_t>((d % 1000000ULL) * 1000ULL)));
  return Clock::time_point{since};
}

void set_test_clock(const Clock* clock) { g_test_clock.store(clock, std::memory_order_release); }

}  // namespace vesk_base
