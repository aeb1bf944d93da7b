// Counts every allocation of a benchmark program, so that a case can report its own per item.
// Include it in exactly one file of a program: it replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

// The replaced operator new pairs with free(); GCC cannot see that through inlined callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// Sets counter `name` to the allocations since `allocs_before`, averaged per iteration.
inline void report_allocs(benchmark::State& state, const char* name, uint64_t allocs_before) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before),
      benchmark::Counter::kAvgIterations);
}
