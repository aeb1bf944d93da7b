// The console's bridges from the stack's completion-callback and waker interfaces to tasks: a
// device cache lookup, a chunk store get, and the next batch of a datagram tunnel. Each wakes its
// task through a StateWaiter, so that a completion on any thread resumes the task on its own
// worker.
//
//   std::optional<Device> d = co_await debug_internal::get_device(cache, id);
//   VESK_CO_TRY(std::vector<Datagram> batch, co_await debug_internal::recv_batch(tunnel));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vesk_runtime/state_waiter.h"
#include "vesk_runtime/task.h"
#include "vesk_wuq/datagram/tunnel.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/ndn/chunk/storage.h"

namespace vesk_wuq::debug_internal {

using vesk_runtime::StateWaiter;
using vesk_runtime::Task;

// One value handed over from a completion to the task that waits for it.
template <class T>
class Handover {
 public:
  Handover() { waiter_ = list_.new_waiter(); }

  // The completion's side; later calls are ignored.
  void give(T value) {
    StateWaiter taken;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
      std::swap(taken, list_);
    }
    taken.wake();
  }

  Task<T> take() {
    co_await StateWaiter::wait(std::move(waiter_), [] { return 0; });
    std::lock_guard lock(mu_);
    co_return std::move(*value_);
  }

 private:
  std::mutex mu_;
  StateWaiter list_;
  StateWaiter::Waiter waiter_;
  std::optional<T> value_;
};

inline Task<std::optional<Device>> get_device(const DeviceCache& cache, DeviceId id) {
  auto h = std::make_shared<Handover<std::optional<Device>>>();
  cache.get(id, [h](std::optional<Device> d) { h->give(std::move(d)); });
  co_return co_await h->take();
}

inline Task<ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>>> get_chunk(const ndn::ChunkReader& store,
                                                                          vesk_base::ChunkId chunk) {
  using R = ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>>;
  auto h = std::make_shared<Handover<R>>();
  store.get(chunk, [h](R r) { h->give(std::move(r)); });
  co_return co_await h->take();
}

// Every datagram queued on `tunnel` since the last call, once there is at least one.
inline Task<ZarvyResult<std::vector<Datagram>>> recv_batch(DatagramTunnel& tunnel) {
  for (;;) {
    auto h = std::make_shared<Handover<bool>>();
    std::optional<std::vector<Datagram>> got = tunnel.recv_v([h] { h->give(true); });
    if (got) co_return std::move(*got);
    (void)co_await h->take();
  }
}

}  // namespace vesk_wuq::debug_internal
