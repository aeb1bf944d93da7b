/*
 * Simulates the link between two streams in one thread. A stream's send goes through its Direction
 * into transmit(), which applies loss, duplication, the bottleneck and delay, and files the
 * package under its arrival time. step() moves the clock, hands over what has arrived and then
 * runs the timers, so a timer sees everything that arrived by its instant. transfer() alternates
 * between writing and reading as far as the streams allow and stepping the pair. All random draws
 * come from one seeded generator, so their order decides what a seed reproduces.
 */
#include "vesk_wuq/stream/package/testing/stream_pair.h"

#include <algorithm>
#include <vector>

namespace vesk_wuq::testing {

// The sending end of one way of the link. It refers to the pair's pointer to the receiver, not to
// the receiver itself, because it is built before either stream exists.
class StreamPair::Direction final : public SessionDataSender {
 public:
  Direction(StreamPair& pair, PackageStream*& to) : pair_(pair), to_(to) {}
  ZarvyResult<size_t> send_session_data(const protocol::SessionData& package) override {
    pair_.transmit(to_, package);
    // Reports success even for a package the link drops, as a sender over UDP would see it. The 40
    // bytes are the headers that the bottleneck also charges for.
    return package.payload.size() + 40;
  }

 private:
  StreamPair& pair_;
  PackageStream*& to_;
};

StreamPair::StreamPair(const StreamConfig& config, const LinkConfig& link, bool pacing, PairTimers timers)
    : link_(link), rng_(link.seed), timer_interval_(config.package.timer_interval) {
  to_b_ = std::make_unique<Direction>(*this, b_raw_);
  to_a_ = std::make_unique<Direction>(*this, a_raw_);
  // The ids mirror each other: A's local 1 is B's remote, and B's local 2 is A's remote.
  a_ = std::make_unique<PackageStream>(config, "A", IncreaseId(1), IncreaseId(2), *to_b_, clock_,
                                       1000, pacing);
  b_ = std::make_unique<PackageStream>(config, "B", IncreaseId(2), IncreaseId(1), *to_a_, clock_,
                                       5000, pacing);
  a_raw_ = a_.get();
  b_raw_ = b_.get();
  next_tick_ = clock_.now() + timer_interval_;
  if (timers == PairTimers::Ticked) return;
  auto timer_of = [&](PackageStream& s, std::optional<PackageStream::Tick>& end) {
    auto t = std::make_unique<PackageStreamTimer>(s, timer_clock_, config.package.timer_interval);
    PackageStreamTimer* raw = t.get();
    // The callback holds a plain pointer to the timer that owns its alarm; moving the unique_ptr
    // into the member leaves that pointer valid.
    t->start(timer_clock_.create_alarm([raw, &end] {
      // Stored only when there is an end, so a later empty result cannot erase it.
      if (auto e = raw->on_alarm()) end = *e;
    }));
    return t;
  };
  a_timer_ = timer_of(*a_, a_end_);
  b_timer_ = timer_of(*b_, b_end_);
}

// Defined here because destroying the Direction pointers needs the complete class, which the
// header only declares.
StreamPair::~StreamPair() = default;

void StreamPair::transmit(PackageStream* to, const protocol::SessionData& package) {
  ++sent_;
  if (on_transmit_) on_transmit_(to == b_raw_, package);
  auto byte = [&] { return static_cast<uint8_t>(rng_() & 0xff); };
  // A rate of 0 never drops. A package lost here takes no time on the bottleneck.
  if (byte() < link_.loss_rate) {
    ++dropped_;
    return;
  }
  const int copies = byte() < link_.dup_rate ? 2 : 1;
  auto leaves = clock_.now();
  if (link_.rate > 0) {
    auto& free_at = link_free_.try_emplace(to, leaves).first->second;
    // An idle link saves up no capacity: a package starts no earlier than now, or when the one
    // before it has left.
    free_at = std::max(free_at, leaves);
    // A 1292-byte payload with headers is 1332 bytes, which takes 44.4 ms at 30,000 bytes per
    // second.
    const auto wire = std::chrono::nanoseconds((package.payload.size() + 40) * uint64_t{1'000'000'000} / link_.rate);
    const auto waiting = free_at - leaves;
    if (link_.queue_limit > 0 &&
        static_cast<uint64_t>(waiting.count()) * link_.rate / 1'000'000'000 > link_.queue_limit) {
      ++dropped_;
      return;
    }
    free_at += wire;
    leaves = free_at;
  }
  // Each copy draws its own jitter, so duplicates may arrive apart. Both share one passage through
  // the bottleneck.
  for (int i = 0; i < copies; ++i) {
    auto delay = link_.delay + (leaves - clock_.now());
    if (link_.jitter.count() > 0) {
      delay += std::chrono::microseconds(rng_() % static_cast<uint64_t>(link_.jitter.count()));
    }
    // Packages with the same arrival time keep the order in which they were sent, so without
    // jitter the link does not reorder.
    in_flight_.emplace(clock_.now() + delay, InFlight{to, package});
  }
}

void StreamPair::step(std::chrono::microseconds d) {
  clock_.advance(d);
  const auto now = clock_.now();
  std::vector<InFlight> due;
  auto end = in_flight_.upper_bound(now);
  // Taken out of the map before delivery, because a stream may answer from within on_package and
  // so add to the map. Such an answer waits for a later step even with no delay.
  for (auto it = in_flight_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  in_flight_.erase(in_flight_.begin(), end);
  // After a cut, due packages are still removed but reach nobody.
  if (!cut_) {
    for (auto& f : due) (void)f.to->on_package(f.package);
  }
  if (a_timer_) {
    // Brings the alarms' clock up to the link's only now, after the deliveries.
    timer_clock_.advance(now - timer_clock_.now());
    return;
  }
  // Catches up when a step spans several intervals: with a 10 ms interval, a first step of 25 ms
  // ticks twice, both at the same clock time.
  while (next_tick_ <= now) {
    next_tick_ += timer_interval_;
    if (!a_end_) {
      auto t = a_->on_timer();
      if (t != PackageStream::Tick::Running) a_end_ = t;
    }
    if (!b_end_) {
      auto t = b_->on_timer();
      if (t != PackageStream::Tick::Running) b_end_ = t;
    }
  }
}

TransferResult transfer(StreamPair& pair, ByteSpan data, std::chrono::seconds limit,
                        const std::function<void()>& on_step) {
  TransferResult out;
  out.received.reserve(data.size());
  const auto start = pair.clock().now();
  size_t written = 0;
  bool closed = false;
  // Shared with the wakers, since a stream may still hold one after this function has returned.
  auto write_ready = std::make_shared<bool>(true);
  auto read_ready = std::make_shared<bool>(true);
  Bytes buf(256 * 1024);
  while (pair.clock().now() - start < limit) {
    while (*write_ready && written < data.size()) {
      auto r = pair.a().write(data.subspan(written, std::min<size_t>(65536, data.size() - written)),
                              [write_ready] { *write_ready = true; });
      if (!r) {
        *write_ready = false;
        break;
      }
      if (!r->has_value()) {
        out.error = r->error();
        return out;
      }
      // A write may take fewer bytes than offered; the next one continues from there.
      written += **r;
    }
    // Also true at once for empty data, which closes without any write.
    if (written == data.size() && !closed) {
      (void)pair.a().close(std::nullopt);
      closed = true;
    }
    while (*read_ready) {
      auto r = pair.b().read(buf, [read_ready] { *read_ready = true; });
      if (!r) {
        *read_ready = false;
        break;
      }
      if (!r->has_value()) {
        out.error = r->error();
        return out;
      }
      // A ready read of zero bytes is the end of the stream; a read with nothing yet is pending
      // instead.
      if (**r == 0) {
        out.eof = true;
        out.took = std::chrono::duration_cast<std::chrono::microseconds>(pair.clock().now() - start);
        return out;
      }
      out.received.insert(out.received.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**r));
    }
    pair.step();
    if (on_step) on_step();
  }
  // The limit ran out: neither `eof` nor `error` is set, and `received` holds what had arrived so
  // far.
  out.took = std::chrono::duration_cast<std::chrono::microseconds>(pair.clock().now() - start);
  return out;
}

}  // namespace vesk_wuq::testing
