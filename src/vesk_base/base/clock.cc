#include "vesk_base/base/clock.h"

namespace vesk_base {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& real_clock() {
  // Never destroyed: threads may still read the clock while the process exits.
  static const RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace vesk_base
