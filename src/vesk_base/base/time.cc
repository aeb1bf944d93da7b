#include "vesk_base/base/time.h"

#include <atomic>
#include <limits>

namespace vesk_base {
namespace {

// UINT64_MAX means "no test clock"; a real zarvy time never gets there.
constexpr uint64_t kNoTestClock = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> g_test_clock{kNoTestClock};

}  // namespace

uint64_t system_time_to_zarvy_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since.count() < 0) return kZarvyUnixOffsetMicros;
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000000ULL +
         static_cast<uint64_t>(nanos.count()) / 1000ULL + kZarvyUnixOffsetMicros;
}

uint64_t zarvy_time_now() {
  uint64_t fixed = g_test_clock.load(std::memory_order_relaxed);
  if (fixed != kNoTestClock) return fixed;
  return system_time_to_zarvy_time(std::chrono::system_clock::now());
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
  if (secs > kMaxSecs) return Clock::time_point::max();
  auto since = duration_cast<Clock::duration>(seconds(static_cast<int64_t>(secs))) +
               duration_cast<Clock::duration>(nanoseconds(static_cast<int64_t>((d % 1000000ULL) * 1000ULL)));
  return Clock::time_point{since};
}

void set_test_clock(std::optional<uint64_t> zarvy_time) {
  g_test_clock.store(zarvy_time.value_or(kNoTestClock), std::memory_order_relaxed);
}

}  // namespace vesk_base
