// Two package streams joined by an in-process link that can lose, duplicate, delay and
// reorder packages, all on one manual clock: the tests and benchmarks of the stream's core
// run whole transfers exactly and fast, with no sockets and no wall clock.
//
//   StreamPair pair(StreamConfig{}, LinkConfig{.loss_rate = 13});
//   pair.a().write(bytes, waker);
//   pair.step();  // one millisecond: deliveries, then the streams' timers when due
//
// The timers either step on every interval (the pair ticks them), or run as each stream's
// PackageStreamTimer on alarms of a clock of their own, moved after each step's deliveries so
// that a step sees what arrived at its instant as the ticked timers do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/stream/package/stream.h"
#include "vesk_wuq/stream/package/timer.h"

namespace vesk_wuq::testing {

struct LinkConfig {
  uint8_t loss_rate = 0;  // a package is dropped when a random byte is below this
  uint8_t dup_rate = 0;   // a package is delivered twice when a random byte is below this
  std::chrono::microseconds delay{1000};
  std::chrono::microseconds jitter{0};  // extra random delay up to this: reorders
  uint32_t seed = 1;
  // A bottleneck: packages leave one after another at this many bytes per second (0: no
  // limit), each with 40 bytes of headers; one that finds more than `queue_limit` bytes
  // waiting (0: no limit) is dropped.
  uint64_t rate = 0;
  uint64_t queue_limit = 0;
};

enum class PairTimers { Ticked, Alarms };

class StreamPair {
 public:
  StreamPair(const StreamConfig& config, const LinkConfig& link, bool pacing = false,
             PairTimers timers = PairTimers::Ticked);
  ~StreamPair();

  PackageStream& a() { return *a_; }
  PackageStream& b() { return *b_; }
  vesk_base::testing::ManualClock& clock() { return clock_; }
  // The clock of the streams' timer alarms (PairTimers::Alarms).
  vesk_base::testing::ManualClock& timer_clock() { return timer_clock_; }

  // Moves time on by `d`, delivering what is due in order, then ticks each stream's timer
  // when its interval has passed. A stream whose tick ended it is ticked no more.
  void step(std::chrono::microseconds d = std::chrono::microseconds(1000));
  std::optional<PackageStream::Tick> a_end() const { return a_end_; }
  std::optional<PackageStream::Tick> b_end() const { return b_end_; }
  // Stops delivering anything (a peer that vanished).
  void cut() { cut_ = true; }
  uint64_t sent() const { return sent_; }
  // Sees every package a stream hands to the link (before loss), `to_b` telling its way.
  void on_transmit(std::function<void(bool to_b, const protocol::SessionData&)> f) { on_transmit_ = std::move(f); }
  uint64_t dropped() const { return dropped_; }

 private:
  class Direction;
  struct InFlight {
    PackageStream* to;
    protocol::SessionData package;
  };
  void transmit(PackageStream* to, const protocol::SessionData& package);

  vesk_base::testing::ManualClock clock_;
  vesk_base::testing::ManualClock timer_clock_;
  LinkConfig link_;
  std::mt19937 rng_;
  std::multimap<vesk_base::SteadyTime, InFlight> in_flight_;
  // Per direction (keyed by the receiving stream): when the bottleneck is next free.
  std::map<const PackageStream*, vesk_base::SteadyTime> link_free_;
  std::unique_ptr<Direction> to_b_, to_a_;
  PackageStream* a_raw_ = nullptr;
  PackageStream* b_raw_ = nullptr;
  std::unique_ptr<PackageStream> a_, b_;
  std::unique_ptr<PackageStreamTimer> a_timer_, b_timer_;
  std::chrono::nanoseconds timer_interval_;
  vesk_base::SteadyTime next_tick_;
  std::optional<PackageStream::Tick> a_end_, b_end_;
  std::function<void(bool, const protocol::SessionData&)> on_transmit_;
  bool cut_ = false;
  uint64_t sent_ = 0, dropped_ = 0;
};

struct TransferResult {
  Bytes received;
  bool eof = false;                 // the reader saw the end of the stream
  std::optional<ZarvyError> error;  // a read or write that failed
  std::chrono::microseconds took{0};  // simulated time
};

// Writes `data` into A, closes A's writing side, and reads B to its end, stepping the pair
// until B's end or `limit` of simulated time.
// `on_step`, when given, runs after every step (a trace of the window, say).
TransferResult transfer(StreamPair& pair, ByteSpan data, std::chrono::seconds limit,
                        const std::function<void()>& on_step = {});

// `n` bytes of a fixed pseudo-random sequence per `seed`: what a transfer test sends and checks.
inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace vesk_wuq::testing
