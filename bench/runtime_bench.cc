// links: vesk_runtime
// Task-to-task hand-off through the bounded channel, beside Boost.Asio's concurrent_channel
// carrying the same values between the same two tasks on the same executor; and spawning and
// joining a task, beside a bare co_spawn whose completion signals a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "vesk_runtime/runtime.h"

namespace {

using namespace vesk_runtime;

constexpr int kValues = 20000;
constexpr std::size_t kCapacity = 64;

void BM_channel_ours(benchmark::State& state) {
  for (auto _ : state) {
    Channel<int> ch(kCapacity);
    auto producer = [](Channel<int> c) -> Task<ZarvyResult<void>> {
      for (int i = 0; i < kValues; ++i) VESK_CO_TRY(co_await c.send(i));
      co_return ZarvyResult<void>{};
    };
    auto consumer = [](Channel<int> c) -> Task<ZarvyResult<long>> {
      long sum = 0;
      for (int i = 0; i < kValues; ++i) {
        VESK_CO_TRY(int v, co_await c.receive());
        sum += v;
      }
      co_return sum;
    };
    auto p = spawn(producer(ch));
    benchmark::DoNotOptimize(block_on(consumer(ch)));
    (void)p.wait();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_channel_peer(benchmark::State& state) {
  state.SetLabel("peer: Boost.Asio's concurrent_channel between the same two tasks on the same executor");
  using AsioChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  for (auto _ : state) {
    AsioChannel ch(executor(), kCapacity);
    auto producer = [](AsioChannel& c) -> Task<void> {
      for (int i = 0; i < kValues; ++i) co_await c.async_send(boost::system::error_code{}, i, boost::asio::use_awaitable);
    };
    auto consumer = [](AsioChannel& c) -> Task<long> {
      long sum = 0;
      for (int i = 0; i < kValues; ++i) sum += co_await c.async_receive(boost::asio::use_awaitable);
      co_return sum;
    };
    auto p = spawn(producer(ch));
    benchmark::DoNotOptimize(block_on(consumer(ch)));
    (void)p.wait();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

constexpr int kTasks = 1000;

// A task spawned and joined at once, kTasks times in a row, on the spawner's own worker (where a
// task that shares its caller's sockets goes) and on the next worker (spawn's default, which
// spreads tasks over the workers and so pays a wake-up of another thread each time). The peer
// is the bare minimum on the same worker as ours: co_spawn on a fresh strand, the completion
// posted back to the waiting coroutine through a timer used as an event.
Task<ZarvyResult<int>> spawn_join_ours(bool same_worker) {
  int sum = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto task = [](int v) -> Task<ZarvyResult<int>> { co_return v; }(i);
    auto h = same_worker ? spawn_on(executor(), std::move(task)) : spawn(std::move(task));
    VESK_CO_TRY(int v, co_await h.join());
    sum += v;
  }
  co_return sum;
}

Task<ZarvyResult<int>> spawn_join_peer(bool same_worker) {
  int sum = 0;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    int result = 0;
    boost::asio::co_spawn(boost::asio::make_strand(same_worker ? executor() : next_executor()),
                          [](int v) -> Task<int> { co_return v; }(i),
                          [&](std::exception_ptr, int v) {
                            boost::asio::post(ex, [&, v] { result = v; done.cancel(); });
                          });
    try {
      co_await done.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    sum += result;
  }
  co_return sum;
}

void BM_spawn_join_ours(benchmark::State& state, bool same_worker) {
  for (auto _ : state) benchmark::DoNotOptimize(block_on(spawn_join_ours(same_worker)));
  state.SetItemsProcessed(state.iterations() * kTasks);
}
void BM_spawn_join_peer(benchmark::State& state, bool same_worker) {
  state.SetLabel("peer: a bare co_spawn on a fresh strand, its completion posted back through a timer");
  for (auto _ : state) benchmark::DoNotOptimize(block_on(spawn_join_peer(same_worker)));
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_channel_ours)->Name("BM_channel/ours")->UseRealTime();
BENCHMARK(BM_channel_peer)->Name("BM_channel/peer")->UseRealTime();
BENCHMARK_CAPTURE(BM_spawn_join_ours, same, true)->Name("BM_spawn_join_same_worker/ours")->UseRealTime();
BENCHMARK_CAPTURE(BM_spawn_join_peer, same, true)->Name("BM_spawn_join_same_worker/peer")->UseRealTime();
BENCHMARK_CAPTURE(BM_spawn_join_ours, next, false)->Name("BM_spawn_join_next_worker/ours")->UseRealTime();
BENCHMARK_CAPTURE(BM_spawn_join_peer, next, false)->Name("BM_spawn_join_next_worker/peer")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
