// The reading half of a package stream: puts incoming payloads in order in its receive queue,
// decides when to acknowledge (a short in-order package or the remote's Fin at once, a full
// block at the next tick), answers the application's reads (at once when enough is buffered,
// the buffer is past its drain threshold or the remote has closed; else after the read
// time-out with what is there) and records the remote's end. Thread-safe; wakers are woken
// after its mutex is released.
//
//   ReadProvider reader(config, "PackageStream{...}", clock);
//   reader.on_package(package, batch);
//   Poll<size_t> n = reader.read(buf, waker);  // 0: the remote's end
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/package/recv_queue.h"
#include "vesk_wuq/stream/package/types.h"

namespace vesk_wuq {

class ReadProvider {
 public:
  // Open, with an acknowledgement pending from now, so the first tick acknowledges position 0.
  ReadProvider(const StreamConfig& config, std::string_view who, const vesk_base::Clock& clock);

  // Handles every SessionData the writer did not take; always Handled.
  OnPackageResult on_package(const protocol::SessionData& package, Batch& batch);
  // The acknowledgement position and whether the remote's end was seen; clears the pending
  // acknowledgement.
  std::pair<uint64_t, bool> touch_ack();
  // Once per tick: delayed acknowledgement, the read time-out, the end once drained. Fails
  // ErrorState "read closed" once closed.
  ZarvyResult<void> on_time_escape(uint64_t now, Batch& batch);
  // Pending (the waker kept) when too little is buffered. A second read while one waits
  // fails at once.
  Poll<size_t> read(MutByteSpan buf, Waker waker);
  Poll<size_t> readable(Waker waker);
  void close();
  // The writer broke: readers get BrokenPipe "stream broken".
  void break_with_error();
  // Completes the read that waits since `start` if its time-out passed with bytes buffered;
  // returns its waker to wake. The tick calls it; a shell may also run it from a timer.
  std::optional<Waker> check_timeout(uint64_t start);

  // Whether a time step has nothing to do until the next package or read: no acknowledgement
  // owed, no remote end to close on, no waiting read that may time out with bytes buffered.
  bool idle() const;
  bool is_closed() const;
  uint64_t stream_end() const;

 private:
  struct ReadStub {
    Waker waker;
    uint64_t length;
    uint64_t start;
  };
  struct Impl {
    Impl(std::string_view who, uint64_t capacity, uint64_t now)
        : pending_ack(now), queue(who, capacity) {}
    std::optional<ReadStub> read_waiter;
    std::optional<Waker> readiness_waiter;
    std::optional<uint64_t> remote_end;
    std::optional<uint64_t> pending_ack;
    RecvQueue queue;
    bool timed_out = false;
  };
  struct Closed {
    ZarvyResult<size_t> result;
    uint64_t final_pos;
  };
  uint64_t now_micros() const;
  // Closes with `result`; collects the waiters to wake.
  void close_locked(ZarvyResult<size_t> result, std::vector<Waker>& wakers);
  std::optional<Waker> check_timeout_locked(Impl& impl, uint64_t start);
  static void append_ack(Batch& batch, uint64_t now);

  std::string_view who_;
  const vesk_base::Clock& clock_;
  uint64_t drain_threshold_;
  Duration recv_timeout_;
  Duration nagle_;
  mutable std::mutex mu_;
  std::variant<Impl, Closed> state_;
};

}  // namespace vesk_wuq
