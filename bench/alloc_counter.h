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

// Counted per thread, each thread on a cache line of its own among 64, so that a server's
// workers on several cores do not contend for one counter while they are measured.
class AllocCount {
 public:
  void add() noexcept {
    thread_local int shard = next_.fetch_add(1, std::memory_order_relaxed) % kShards;
    shards_[shard].n.fetch_add(1, std::memory_order_relaxed);
  }
  // All allocations so far, over every thread.
  uint64_t load(std::memory_order order = std::memory_order_relaxed) const noexcept {
    uint64_t t = 0;
    for (const Shard& s : shards_) t += s.n.load(order);
    return t;
  }

 private:
  static constexpr int kShards = 64;
  struct alignas(64) Shard {
    std::atomic<uint64_t> n{0};
  };
  Shard shards_[kShards];
  std::atomic<int> next_{0};
};

static AllocCount g_allocs;
void* operator new(size_t n) {
  g_allocs.add();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// Sets counter `name` to the allocations since `allocs_before`, averaged per iteration.
inline void report_allocs(benchmark::State& state, const char* name, uint64_t allocs_before) {
  state.counters[name] = benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before),
                                            benchmark::Counter::kAvgIterations);
}
