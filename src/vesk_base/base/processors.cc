/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware thread
 * count, or 1 if unknown.
 */
#include "vesk_base/base/processors.h"

#include <sched.h>

#include <thread>

namespace vesk_base {

std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

}  // namespace vesk_base
