/*
 * Checks the RTT estimator, both algorithms, the pacer and the saturating casts, first with
 * hand-fed events and then over a simulated bottleneck link. The simulation runs on a virtual
 * clock of microseconds, so half a minute of traffic needs no waiting. BottleneckSim drives a
 * CongestionControl as its owner would, and the last two tests judge rate, mode changes and
 * queueing delay over long runs.
 */
#include "vesk_wuq/cc/cc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "vesk_wuq/cc/bbr.h"
#include "vesk_wuq/cc/ledbat.h"
#include "vesk_wuq/cc/pacing.h"
#include "vesk_wuq/cc/saturating.h"

namespace vesk_wuq {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
constexpr uint64_t kMss = 1292;
constexpr uint64_t kT0 = 13'000'000'000'000'000ULL;  // some zarvy time

TEST(SaturatingCast, OutOfRangeAndNanSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double in; uint64_t u; int64_t s; };
  // 18446744073709551616.0 is 2^64, the first value past the unsigned range. UINT64_MAX itself has
  // no exact double, so this is the nearest edge to test.
  const Case cases[] = {
      {std::nan(""), 0, 0},      {inf, UINT64_MAX, INT64_MAX}, {-inf, 0, INT64_MIN},
      {1e30, UINT64_MAX, INT64_MAX}, {-1.0, 0, -1},          {3.7, 3, 3},
      {18446744073709551616.0, UINT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<uint64_t>(c.in), c.u) << c.in;
    EXPECT_EQ(saturating_cast<int64_t>(c.in), c.s) << c.in;
  }
}

TEST(CongestionControl, RtoFromSamples) {
  // Each row: the samples fed in order, then srtt and rto after the last, in µs.
  struct Case { std::vector<int64_t> rtts_us; int64_t srtt; int64_t rto; };
  // In the fifth row the error of 100,000 moves srtt to 112,500 and the deviation from 200,000 to
  // 250,000. That exceeds the 200,000 floor, so rto is 112,500 + 250,000 = 362,500.
  const Case cases[] = {
      {{100'000}, 100'000, 300'000},
      {{20'000}, 20'000, 220'000},
      {{0}, 1, 200'001},                        // 0 counts as 1 µs
      {{100'000, 100'000, 100'000}, 100'000, 300'000},
      {{100'000, 200'000}, 112'500, 362'500},   // deviation above its maximum raises the variance
      {{100'000, 200'000, 100'000}, 110'937, 360'937},
  };
  for (const auto& c : cases) {
    CongestionControl cc(kMss, CcConfig::bbr(), kT0);
    EXPECT_EQ(cc.rto(), milliseconds(1000));
    for (int64_t r : c.rtts_us) cc.on_estimate(microseconds(r), microseconds(r / 2), false);
    EXPECT_EQ(cc.srtt().count(), c.srtt) << c.rtts_us.size();
    EXPECT_EQ(cc.rto().count(), c.rto) << c.rtts_us.size();
  }
}

TEST(CongestionControl, NoResponseDoublesRtoAndLedbatFallsToMinimum) {
  for (const CcConfig& config : {CcConfig::bbr(), CcConfig::ledbat()}) {
    CongestionControl cc(kMss, config, kT0);
    cc.on_estimate(milliseconds(100), milliseconds(50), false);
    // These acknowledgements come first so that the LEDBAT window has a chance to grow before the
    // timeout takes it back to two segments.
    for (int i = 0; i < 5; ++i) cc.impl().on_ack(0, kMss, kT0 + i, kT0 + i, false);
    // on_no_resp only returns the new RTO; it takes effect once stored. One 100 ms sample gives
    // 300 ms, doubled to 600.
    cc.set_rto(cc.impl().on_no_resp(cc.rto(), kMss));
    EXPECT_EQ(cc.rto(), milliseconds(600));
    if (std::holds_alternative<LedbatConfig>(config.impl)) {
      EXPECT_EQ(cc.impl().cwnd(), 2584u);
    }
  }
}

TEST(Bbr, NewControllerWindowAndRate) {
  Bbr bbr(kMss, BbrConfig{}, kT0);
  // Ten segments of 1292 bytes.
  EXPECT_EQ(bbr.cwnd(), 12920u);
  EXPECT_EQ(bbr.rate(), 0u);
  EXPECT_EQ(bbr.mode(), Bbr::Mode::Startup);
}

TEST(Bbr, ProbeBwOffsetIsNeverOne) {
  Bbr bbr(kMss, BbrConfig{}, kT0);
  std::set<int> seen;
  // With seven equally likely offsets or nearly so, 3000 draws make a missing one practically
  // impossible, so the exact set can be expected.
  for (int i = 0; i < 3000; ++i) {
    bbr.enter_probe_bandwidth_mode(kT0);
    ASSERT_NE(bbr.cycle_offset(), 1);
    ASSERT_EQ(bbr.pacing_gain(), BbrConfig{}.pacing_gains[bbr.cycle_offset()]);
    seen.insert(bbr.cycle_offset());
  }
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(Bbr, HugeGainSaturatesInsteadOfOverflowing) {
  BbrConfig config;
  // An infinite gain makes the target infinite once a bandwidth is known, and NaN before that,
  // when it multiplies 0; both must pass through the saturating cast.
  config.high_gain = std::numeric_limits<float>::infinity();
  Bbr bbr(kMss, config, kT0);
  bbr.on_estimate(milliseconds(10), milliseconds(30), milliseconds(5), false);
  bbr.on_sent(kT0 + 1, kMss, 1);
  bbr.on_sent(kT0 + 1000, kMss, 2);
  bbr.on_ack(kMss, kMss, 3, kT0 + 2000, false);
  // The first acknowledgement has no predecessor and rates 0. This one gives 1292 bytes in 1000
  // µs, so the infinite gain now multiplies a real BDP.
  bbr.on_ack(kMss, kMss, 4, kT0 + 3000, false);
  EXPECT_GE(bbr.cwnd(), 2 * kMss);
}

TEST(Ledbat, WindowFollowsDelayOffset) {
  Ledbat ledbat(kMss, LedbatConfig{}, kT0);
  EXPECT_EQ(ledbat.cwnd(), 2584u);
  // No delay sample yet: off is 1, so one ack of a segment adds gain × 1292/2584.
  ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  // 8 × 1292 / 2 is 5168, so the window goes from 2584 to 7752.
  EXPECT_EQ(ledbat.cwnd(), 2584u + 8 * kMss / 2);
  for (int i = 0; i < 20; ++i) ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  const uint64_t grown = ledbat.cwnd();

  // Current delay = base + 2 × target: off = -1, the window shrinks and stops at min_cwnd.
  ledbat.on_estimate(microseconds(0), microseconds(0), milliseconds(10), false);
  // 210 ms less the 10 ms base is 200 ms of queueing, twice the 100 ms target.
  for (int i = 0; i < 10; ++i) ledbat.on_estimate({}, {}, milliseconds(210), false);
  ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  EXPECT_LT(ledbat.cwnd(), grown);
  // Far more acknowledgements than the shrinking needs, so the window rests on its floor, and the
  // loss below must not push it lower.
  for (int i = 0; i < 1000; ++i) ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  EXPECT_EQ(ledbat.cwnd(), 2584u);

  ledbat.on_loss(kMss);
  EXPECT_EQ(ledbat.cwnd(), 2584u);
}

TEST(Ledbat, BaseDelayRollsOverAndEmptyHistoryLengthIsSafe) {
  LedbatConfig config;
  config.history_len = 0;  // refused by the configuration check; must still not break here
  Ledbat ledbat(kMss, config, kT0);
  ledbat.on_estimate({}, {}, milliseconds(50), false);
  ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  EXPECT_GT(ledbat.cwnd(), 2584u);
  // After an interval the one base entry empties, and with it the current history: off = 1.
  ledbat.on_time_escape(kT0 + 60'000'001);
  // Read after the roll-over, so any growth comes from the single acknowledgement that follows.
  const uint64_t before = ledbat.cwnd();
  ledbat.on_ack(0, kMss, std::nullopt, kT0, false);
  EXPECT_GT(ledbat.cwnd(), before);
}

TEST(CcConfig, LedbatHistoryLengthZeroIsRefused) {
  EXPECT_TRUE(check_cc_config(CcConfig::bbr()).has_value());
  EXPECT_TRUE(check_cc_config(CcConfig::ledbat()).has_value());
  CcConfig bad = CcConfig::ledbat();
  std::get<LedbatConfig>(bad.impl).history_len = 0;
  EXPECT_EQ(check_cc_config(bad).error().code(), ZarvyErrorCode::InvalidParam);
}

TEST(Pacer, OffOrRateZeroNeverDelays) {
  const vesk_base::SteadyTime t0{};
  // One pacer has a rate but is switched off; the other is switched on but never gets a rate.
  // Either condition alone must let ten windows of data leave at the same instant.
  Pacer off(t0, 12920, kMss, false);
  off.set_rate(1000);
  Pacer zero(t0, 12920, kMss, true);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(off.send(kMss, t0).has_value());
    EXPECT_FALSE(zero.send(kMss, t0).has_value());
  }
}

TEST(Pacer, OnSpacesAWindowByTheRate) {
  const vesk_base::SteadyTime t0{};
  Pacer pacer(t0, 12920, kMss, true);
  pacer.set_rate(1'292'000);  // 10 segments take 10 ms
  // Ten segments use up the 12,920-byte window without delay. The eleventh must wait until the
  // rate has earned that window again: 12,920 / 1,292,000 s is 10 ms.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(pacer.send(kMss, t0).has_value()) << i;
  auto at = pacer.send(kMss, t0);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at - t0, milliseconds(10));
}

// A bottleneck link: a drop-tail queue of `queue_limit` bytes drained at `rate` bytes per
// second, then `delay` one way; the receiver acknowledges each segment at once. The sender
// keeps its window full, probes the RTT once per srtt, ticks every 10 ms and declares a segment
// lost (and sends it again) once it is older than the RTO, as the stream's writer does.
class BottleneckSim {
 public:
  BottleneckSim(CcConfig config, uint64_t rate, uint64_t delay_us, uint64_t queue_limit)
      : cc_(kMss, config, kT0), rate_(rate), delay_(delay_us), queue_limit_(queue_limit) {}

  std::function<void(uint64_t now)> on_tick;

  // Runs events in time order up to `t`. The first call plants the tick, which reschedules itself,
  // so the queue does not run empty afterwards and later calls simply continue.
  void run_until(uint64_t t) {
    if (events_.empty()) schedule(now_, [this] { tick(); });
    while (!events_.empty() && events_.begin()->first <= t) {
      auto it = events_.begin();
      now_ = it->first;
      // Moved out and erased before it runs, since the event may add others to the map.
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
      // Any event may have opened the window or lowered the flight, so sending is tried after each
      // one.
      fill();
    }
    now_ = t;
  }
  uint64_t now() const { return now_; }
  CongestionControl& cc() { return cc_; }
  uint64_t acked() const { return acked_; }
  // One-way delay samples above the smallest one seen: what LEDBAT calls queueing delay.
  const std::vector<std::pair<uint64_t, int64_t>>& queueing() const { return queueing_; }

 private:
  struct Seg { uint64_t sent; bool probe; bool lost = false; };
  void schedule(uint64_t at, std::function<void()> fn) { events_.emplace(at, std::move(fn)); }

  // Ends because each segment sent raises flight_ by one segment, whether or not the link drops
  // it.
  void fill() {
    while (flight_ + kMss <= cc_.impl().cwnd()) send_one();
  }
  void send_one() {
    const uint64_t id = next_id_++;
    // srtt and last_probe_ start at 0, so the very first segment is a probe. Others sent at the
    // same instant are not, since no time has passed since it.
    const bool probe = now_ - last_probe_ > static_cast<uint64_t>(cc_.srtt().count());
    if (probe) last_probe_ = now_;
    // Recorded before the queue test, so a dropped segment still counts as in flight until tick()
    // finds it older than the RTO.
    segs_[id] = Seg{now_, probe};
    flight_ += kMss;
    cc_.impl().on_sent(now_, kMss, now_);
    // Drop tail at the bottleneck.
    if (queued_bytes_at(now_) + kMss > queue_limit_) return;
    const uint64_t start = std::max(now_, link_free_);
    // The link sends one segment at a time: 1292 bytes at 1,250,000 B/s take 1033 µs, starting
    // when the previous one is done.
    link_free_ = start + kMss * 1'000'000 / rate_;
    const uint64_t arrive = link_free_ + delay_;
    // The acknowledgement takes the same delay back. With 20,000 µs each way and an empty queue
    // the RTT is 41,033 µs.
    schedule(arrive + delay_, [this, id, arrive] { on_ack(id, arrive); });
  }
  uint64_t queued_bytes_at(uint64_t t) const {
    // The time until the link is free, turned into bytes: 10,000 µs at 1,250,000 B/s is 12,500
    // bytes waiting.
    return link_free_ > t ? (link_free_ - t) * rate_ / 1'000'000 : 0;
  }
  void on_ack(uint64_t id, uint64_t acked_at) {
    auto it = segs_.find(id);
    if (it == segs_.end()) return;
    const Seg seg = it->second;
    segs_.erase(it);
    // A segment declared lost has already left flight_ in tick(); subtracting it again for a late
    // acknowledgement would make the unsigned count too small or wrap it.
    if (!seg.lost) flight_ -= kMss;
    acked_ += kMss;
    if (seg.probe) {
      const auto rtt = microseconds(now_ - seg.sent);
      // Half the RTT stands for the one-way delay, so time spent in the queue shows up here at
      // half its length. The estimate goes first, so that the acknowledgement below is handled
      // with the current minimum RTT.
      cc_.on_estimate(rtt, rtt / 2, false);
      const int64_t d = rtt.count() / 2;
      min_delay_ = std::min(min_delay_, d);
      queueing_.emplace_back(now_, d - min_delay_);
    }
    cc_.impl().on_ack(flight_, kMss, acked_at, now_, false);
  }
  void tick() {
    uint64_t lost = 0;
    const uint64_t rto = static_cast<uint64_t>(cc_.rto().count());
    for (auto& [id, seg] : segs_) {
      if (!seg.lost && now_ - seg.sent > rto) {
        // Marked rather than erased, so a late acknowledgement still finds the segment and the
        // next tick does not count it twice.
        seg.lost = true;
        lost += kMss;
      }
    }
    if (lost > 0) {
      // Lowering the flight is what triggers the resending: fill() runs after this event and sends
      // new segments in the freed space.
      flight_ -= lost;
      cc_.impl().on_loss(lost);
    }
    cc_.impl().on_time_escape(now_);
    if (on_tick) on_tick(now_);
    schedule(now_ + 10'000, [this] { tick(); });
  }

  CongestionControl cc_;
  uint64_t rate_, delay_, queue_limit_;
  uint64_t now_ = kT0;
  std::multimap<uint64_t, std::function<void()>> events_;
  std::map<uint64_t, Seg> segs_;
  uint64_t next_id_ = 0, flight_ = 0, acked_ = 0, link_free_ = 0, last_probe_ = 0;
  int64_t min_delay_ = INT64_MAX;
  std::vector<std::pair<uint64_t, int64_t>> queueing_;
};

TEST(Bbr, BottleneckLinkVisitsEveryModeAndProbesRttEveryTenSeconds) {
  const uint64_t rate = 1'250'000;  // 10 Mbit/s
  // A queue of 200,000 bytes holds 160 ms at this rate, several times the 41 ms base RTT, so
  // Startup has room to overshoot before packets drop.
  BottleneckSim sim(CcConfig::bbr(), rate, 20'000, 200'000);
  // The cast is valid because the BBR settings above make the factory build a Bbr.
  auto& bbr = static_cast<Bbr&>(sim.cc().impl());
  std::vector<uint64_t> probe_rtt_entries;
  Bbr::Mode last = bbr.mode();
  // Samples the mode every 10 ms and notes each change into ProbeRtt. A visit shorter than a tick
  // would escape it, which is why the number is compared with the controller's own count below.
  sim.on_tick = [&](uint64_t now) {
    if (bbr.mode() == Bbr::Mode::ProbeRtt && last != Bbr::Mode::ProbeRtt) {
      probe_rtt_entries.push_back(now);
    }
    last = bbr.mode();
  };
  sim.run_until(kT0 + 5'000'000);
  // The goodput is measured from here, over the remaining 30 seconds, so Startup does not distort
  // it.
  const uint64_t acked_at_5s = sim.acked();
  sim.run_until(kT0 + 35'000'000);

  // Startup ends in Drain, which ends in ProbeBw as soon as the queue is gone.
  EXPECT_EQ(bbr.mode_entries(Bbr::Mode::Drain), 1u);
  // ProbeBw is entered once after Drain and again after each ProbeRtt that ends with full
  // bandwidth known.
  EXPECT_GE(bbr.mode_entries(Bbr::Mode::ProbeBw), 3u);
  EXPECT_EQ(bbr.mode_entries(Bbr::Mode::ProbeRtt), probe_rtt_entries.size());
  ASSERT_EQ(probe_rtt_entries.size(), 3u);  // at about 10, 20 and 30 s
  EXPECT_GE(probe_rtt_entries[0] - kT0, 10'000'000u);
  // The expiry counts from the start of the previous ProbeRtt, so a gap cannot be shorter than ten
  // seconds. The extra 0.6 s leaves room for the acknowledgement that triggers the change and the
  // tick that notices it.
  for (size_t i = 1; i < probe_rtt_entries.size(); ++i) {
    const uint64_t gap = probe_rtt_entries[i] - probe_rtt_entries[i - 1];
    EXPECT_GE(gap, 10'000'000u) << i;
    EXPECT_LE(gap, 10'600'000u) << i;
  }
  // The model finds the bottleneck, and the link stays busy.
  EXPECT_GT(bbr.rate(), rate * 8 / 10);
  // An estimate far above the link rate would keep a standing queue, so it is bounded from above
  // as well.
  EXPECT_LT(bbr.rate(), rate * 13 / 10);
  const double goodput = static_cast<double>(sim.acked() - acked_at_5s) / 30.0;
  EXPECT_GT(goodput, 0.8 * static_cast<double>(rate));
}

TEST(Ledbat, BottleneckLinkHoldsQueueingDelayNearTarget) {
  const uint64_t rate = 1'250'000;
  // The queue holds 4,000,000 bytes, or 3.2 s at this rate, so LEDBAT has to be held back by delay
  // and not by drops.
  BottleneckSim sim(CcConfig::ledbat(), rate, 10'000, 4'000'000);
  sim.run_until(kT0 + 40'000'000);
  double sum = 0;
  int n = 0;
  for (const auto& [t, q] : sim.queueing()) {
    // The first half of the run is left out, so the mean describes the settled state and not the
    // way there.
    if (t < kT0 + 20'000'000) continue;
    sum += static_cast<double>(q);
    ++n;
  }
  // Guards the division and makes sure that the mean rests on enough RTT probes.
  ASSERT_GT(n, 50);
  const double mean = sum / n;
  // Thirty percent either side of the 100,000 µs target.
  EXPECT_GT(mean, 70'000.0);
  EXPECT_LT(mean, 130'000.0);
}

}  // namespace
}  // namespace vesk_wuq
