// The grid of a timer that steps every `interval` from a step at `last`: where it steps next once
// woken at `now` after idle time, so that a timer that sleeps while it has nothing to do keeps the
// times of one that never stopped.
//
//   alarm->set(vesk_wuq::next_on_grid(last_step, interval, clock.now()));
#pragma once

#include <chrono>

#include "vesk_base/base/clock.h"

namespace vesk_wuq {

// The first step of the grid after `now`: the steps skipped had nothing to do, and one at this very
// instant has run already. At once for a zero interval.
inline vesk_base::SteadyTime next_on_grid(vesk_base::SteadyTime last, std::chrono::nanoseconds interval,
                                          vesk_base::SteadyTime now) {
  auto next = last + interval;
  if (interval > interval.zero() && next <= now) next += interval * ((now - next) / interval + 1);
  return next;
}

}  // namespace vesk_wuq
