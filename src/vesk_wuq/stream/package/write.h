// The writing half of a package stream: accepts the application's bytes into the send queue,
// lets its congestion controller decide how much is in flight, resends what is not
// acknowledged in time, takes RTT samples with probe packages, processes the acknowledgement
// of every incoming SessionData, closes with a Fin block and breaks when the remote stays
// silent. Produces packages into a batch that the stream sends after the call; wakers are
// woken after the writer's mutex is released. Thread-safe.
//
//   WriteProvider writer(config, "PackageStream{...}", clock, first_package_id);
//   Batch batch;
//   Poll<size_t> n = writer.write(bytes, waker, batch);
//   stream.send_packages(batch);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/cc/cc.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/package/send_queue.h"
#include "vesk_wuq/stream/package/types.h"

namespace vesk_wuq {

class WriteProvider {
 public:
  // What a timer step found.
  enum class Escape : uint8_t {
    Running,
    Closed,  // the writer had closed before this step
    Break,   // everything in flight is overdue and the remote silent: the stream breaks
  };
  struct EscapeResult {
    Escape kind;
    ZarvyError error;  // "write closed" or "write break", ErrorState
  };

  // `first_package_id`: the probe counter's start (uniform in [1, 2^31 - 2] in the stack).
  WriteProvider(const StreamConfig& config, std::string_view who, const vesk_base::Clock& clock,
                uint32_t first_package_id);

  // Accepts what fits; pending (the waker kept) when nothing does. A closed or closing writer
  // fails BrokenPipe "write closed"; a second writer while one waits fails at once.
  Poll<size_t> write(ByteSpan bytes, Waker waker, Batch& batch);
  // Ready once every queued byte is acknowledged.
  Poll<void> flush(Waker waker);
  // Queues the Fin; ready once it is acknowledged (or the writer resets or breaks). Every
  // caller waiting for the close is woken then. `waker` absent: the caller does not wait.
  Poll<void> close(std::optional<Waker> waker, Batch& batch);
  // The remote refused the stream: closes at once, waking every waiter.
  void reset();
  EscapeResult on_time_escape(uint64_t now, Batch& batch);
  OnPackageResult on_package(const protocol::SessionData& package, Batch& batch);
  void on_sent(uint64_t bytes, uint64_t mark);
  // The stream's pacer holds the data package of the block at `pos` back.
  void on_held(uint64_t pos);
  // A held data package leaves now: stamps it (and the probe it may carry) with the time it
  // really leaves, which starts its block's time-out.
  void on_left(protocol::SessionData& package);
  uint64_t rate() const;

  // Nothing queued (no block, no Nagle bytes), or closed: a time step has nothing to do.
  bool idle() const;
  // For tests and the stream's statistics.
  bool is_closed() const;
  uint64_t cwnd() const;
  CcDuration rto() const;
  uint64_t queued() const;

 private:
  struct EstimateStub {
    uint64_t send_time;
    uint64_t end;
    uint32_t package_id;
  };
  struct Impl {
    Impl(const StreamConfig& config, std::string_view who, uint64_t now);
    SendQueue queue;
    std::optional<Waker> write_waiter;
    std::vector<Waker> close_waiters;
    std::vector<Waker> flush_waiters;
    std::deque<EstimateStub> stubs;
    uint64_t activity_time;
    CongestionControl cc;
    bool app_limited = false;
    bool closing = false;
  };
  uint64_t now_micros() const;
  void check_wnd(Impl& impl, uint64_t now, CcDuration rto, Batch& batch, bool trace);
  // Takes every waiter of a writer that ends, for waking after unlocking.
  static void take_all(Impl& impl, std::vector<Waker>& out);
  static void wake(std::vector<Waker>& wakers);

  std::string_view who_;
  const vesk_base::Clock& clock_;
  uint64_t wake_threshold_;
  Duration break_timeout_;
  CcDuration max_rto_;
  // The longest the remote holds the acknowledgement of a full block: until its next tick,
  // after its acknowledgement delay. Probes are answered at once, so their RTT lacks it.
  CcDuration remote_ack_delay_;
  std::atomic<uint32_t> package_id_;
  mutable std::mutex mu_;
  std::optional<Impl> impl_;  // absent: closed
};

// The wake threshold of a buffer: `buffer` × `drain` in f32, saturating.
uint64_t drain_threshold(uint64_t buffer, float drain);

}  // namespace vesk_wuq
