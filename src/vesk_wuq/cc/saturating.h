// Float-to-integer conversion that saturates: out-of-range values give the type's bounds and
// NaN gives 0. A plain cast of an out-of-range double is undefined behaviour in C++, and the
// controllers' window and threshold arithmetic can produce such values (a huge bandwidth, a
// configured gain of infinity, a 0/0 ratio).
//
//   uint64_t w = vesk_wuq::saturating_cast<uint64_t>(gain * bdp / 1e6);
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace vesk_wuq {

template <class I, class F>
constexpr I saturating_cast(F v) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (std::isnan(v)) return 0;
  // The bounds as floats: max() of a 64-bit integer rounds up to 2^64 (or 2^63), which is
  // itself out of range, so compare with >=.
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

}  // namespace vesk_wuq
