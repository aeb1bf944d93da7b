// One established stream over a remote's UDP tunnel: the writer and its send queue, the
// reader and its receive queue, a pacer with its queue of held-back packages, and the step of
// the stream's timer. Event-driven: the owner feeds it incoming SessionData, calls `on_timer`
// every `stream.package.timer_interval` while the stream is not `idle()` (PackageStreamTimer
// does that on alarms) and acts on the outcome (break the container and mark the tunnel dead,
// or tell it the stream shut down). Thread-safe; no lock is held while packages are sent or
// wakers run.
//
//   PackageStream s(config, "StreamContainer{...}", local_id, remote_id, tunnel, clock, id0);
//   s.on_package(incoming);                 // from the tunnel's receive path
//   Poll<size_t> n = s.write(bytes, waker);
//   switch (s.on_timer()) { ... }           // every 10 ms
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/cc/pacing.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/package/read.h"
#include "vesk_wuq/stream/package/types.h"
#include "vesk_wuq/stream/package/write.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

class PackageStream {
 public:
  enum class Tick : uint8_t {
    Running,   // sleep the timer interval and tick again
    Break,     // the writer broke ("write break"): break the container, mark the tunnel dead
    Shutdown,  // both halves closed: tell the container its provider shut down
  };

  // Told after each call that may give the timer work again (an incoming package, a write, a
  // close or a read), once no stream lock is held.
  class TickWaker {
   public:
    virtual ~TickWaker() = default;
    virtual void wake() = 0;
  };

  // `sender` and `clock` must outlive the stream. `pacing` switches the pacer on (it is off
  // by default, so no send is ever held back).
  PackageStream(const StreamConfig& config, std::string container_name, IncreaseId local_id,
                IncreaseId remote_id, SessionDataSender& sender, const vesk_base::Clock& clock,
                uint32_t first_package_id, bool pacing = false);

  // "PackageStream{stream:X, remote_id:7}"
  const std::string& to_string() const { return display_; }
  IncreaseId local_id() const { return local_id_; }
  IncreaseId remote_id() const { return remote_id_; }

  // Every SessionData of the stream after it was established.
  ZarvyResult<OnPackageResult> on_package(const protocol::SessionData& package);
  // One step of the timer task.
  Tick on_timer();
  // Whether a step would find nothing to do, now or later, until the next call that wakes the
  // `TickWaker`: nothing queued to send or acknowledge, no acknowledgement owed, no read that
  // may time out with bytes buffered, no remote end to close on, no held-back package, and no
  // shutdown to report.
  bool idle() const;
  // Where the stream tells that its timer may have work (null: nobody).
  void set_tick_waker(TickWaker* waker) { tick_waker_.store(waker); }

  Poll<size_t> write(ByteSpan bytes, Waker waker);
  Poll<void> flush(Waker waker);
  // `waker` absent: queue the Fin without waiting for it.
  Poll<void> close(std::optional<Waker> waker);
  Poll<size_t> read(MutByteSpan buf, Waker waker);
  Poll<size_t> readable(Waker waker) { return reader_.readable(std::move(waker)); }
  // Always succeeds; what was queued is still sent and acknowledged by the timer.
  void shutdown(ShutdownHow how);

  // Sends a batch: fills session ids and acknowledgements, passes the pacer, and tells the
  // writer what left. A failed package is logged and the rest still go.
  void send_packages(Batch& batch);
  // Sends the held-back packages that are due, stamped with the time they leave: only then
  // does the writer count them as sent and start their blocks' time-outs.
  void drain_delay();

  const WriteProvider& writer() const { return writer_; }
  const ReadProvider& reader() const { return reader_; }
  size_t pace_queue_size() const;
  // Packages the pacer ever held back.
  uint64_t held_back() const;

 private:
  struct PacePackage {
    vesk_base::SteadyTime at;
    protocol::SessionData package;
  };
  uint64_t now_micros() const;
  void wake_timer();

  std::string name_;
  std::string display_;
  const vesk_base::Clock& clock_;
  WriteProvider writer_;
  std::mutex pacer_mu_;
  Pacer pacer_;
  ReadProvider reader_;
  SessionDataSender& sender_;
  mutable std::mutex pace_mu_;
  std::deque<PacePackage> pace_queue_;
  Batch leaving_;  // the due packages of one drain, under pace_mu_
  uint64_t held_back_ = 0;
  IncreaseId local_id_;
  IncreaseId remote_id_;
  std::atomic<TickWaker*> tick_waker_{nullptr};
};

}  // namespace vesk_wuq
