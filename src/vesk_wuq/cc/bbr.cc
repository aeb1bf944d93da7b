/*
 * Estimates the path's bandwidth and minimum RTT, and derives a window and pacing gains from them.
 * on_sent and on_estimate record the inputs, losses accumulate in bytes_lost_, and on_ack does the
 * rest in numbered steps: bandwidth sample, aggregation, rounds, recovery, mode changes, then the
 * windows. The order of the steps matters, since later ones use the bandwidth, round and recovery
 * state that earlier ones have just set. cwnd() picks the window that applies to the current mode
 * and recovery state.
 */
#include "vesk_wuq/cc/bbr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "vesk_wuq/cc/saturating.h"

namespace vesk_wuq {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// a × b / c in 128 bits, saturating at the largest u64.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  // The product of two 64-bit values fits in 128 bits, so only the quotient needs the limit. `c`
  // must not be 0; the rate calculations compare their times first to ensure that.
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  return r > kU64Max ? kU64Max : static_cast<uint64_t>(r);
}

uint8_t random_byte() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint8_t>(gen() & 0xff);
}
}  // namespace

// cwnd_ is initialised from init_cwnd_bytes_, which works because the class declares that member
// earlier; keep the declaration order.
Bbr::Bbr(uint64_t mss, const BbrConfig& config, uint64_t now)
    : config_(config),
      mss_(mss),
      min_cwnd_bytes_(config.min_cwnd * mss),
      init_cwnd_bytes_(config.init_cwnd * mss),
      cwnd_(init_cwnd_bytes_),
      pacing_gain_(config.high_gain),
      cwnd_gain_(config.high_gain),
      high_gain_(config.high_gain),
      drain_gain_(1.0f / config.high_gain),
      high_cwnd_gain_(config.high_gain),
      min_rtt_expiry_(std::chrono::duration_cast<CcDuration>(config.min_rtt_expiry)),
      probe_rtt_time_(std::chrono::duration_cast<CcDuration>(config.probe_rtt_time)),
      epoch_start_(now),
      latest_now_(now),
      created_(now) {}

bool Bbr::elapsed_more(uint64_t now, uint64_t since, CcDuration d) {
  // A clock that stepped back counts as no time passed. The limit below keeps a huge gap from
  // turning negative in the signed duration.
  const uint64_t elapsed = now > since ? now - since : 0;
  return CcDuration(static_cast<int64_t>(std::min<uint64_t>(elapsed, INT64_MAX))) > d;
}

uint64_t Bbr::target_window(float gain) const {
  const uint64_t bdp = static_cast<uint64_t>(min_rtt_.count()) * max_bw_;  // wraps, as peers do
  // Microseconds times bytes per second, divided by 1e6, gives bytes: 40,000 µs at 1,250,000 B/s
  // is 50,000 bytes for gain 1. The saturating cast matters because the gain may be infinite.
  const uint64_t target =
      saturating_cast<uint64_t>(static_cast<double>(gain) * static_cast<double>(bdp) / 1e6);
  // Zero means that the bandwidth or the RTT is still unknown, so the initial window serves until
  // both exist.
  if (target == 0) return init_cwnd_bytes_;
  return std::max(target, min_cwnd_bytes_);
}

void Bbr::on_sent(uint64_t now, uint64_t bytes, uint64_t sent_mark) {
  latest_now_ = std::max(latest_now_, now);
  // Only the last two sends are remembered, so the send rate in on_ack covers the latest batch and
  // the gap before it.
  prev_total_sent_ = total_sent_;
  total_sent_ += bytes;
  prev_send_time_ = last_send_time_;
  last_send_time_ = now;
  largest_sent_mark_ = sent_mark;
}

void Bbr::on_estimate(CcDuration min_rtt, CcDuration, CcDuration, bool app_limited) {
  // Until the first ProbeRtt, a sample that is not app-limited replaces the minimum; after it,
  // only once the expiry has passed since that ProbeRtt began. App-limited samples can lower the
  // minimum but not raise it.
  if (!app_limited &&
      (!probe_rtt_start_ || elapsed_more(latest_now_, *probe_rtt_start_, min_rtt_expiry_))) {
    min_rtt_ = min_rtt;
  } else {
    min_rtt_ = std::min(min_rtt_, min_rtt);
  }
}

CcDuration Bbr::on_no_resp(CcDuration rto, uint64_t lost) {
  // The loss takes effect in the next on_ack, which enters recovery and shrinks the recovery
  // window; cwnd_ is not changed here.
  bytes_lost_ += lost;
  return 2 * rto;
}

void Bbr::enter_probe_bandwidth_mode(uint64_t now) {
  set_mode(Mode::ProbeBw);
  cwnd_gain_ = config_.derived_high_cwnd_gain;
  last_cycle_start_ = now;
  // Seven outcomes map to the offsets 0 and 2 to 7: r 1 gives 2, and r 6 gives 7.
  const uint8_t r = random_byte() % 7;
  // Offset 1 is the draining gain: a cycle never starts by draining what it has not probed.
  cycle_offset_ = r == 0 ? 0 : static_cast<uint8_t>(r + 1);
  pacing_gain_ = config_.pacing_gains[cycle_offset_];
}

// Keeps the largest excess of about the last ten rounds. agg_ holds the best, second and third
// sample, with values falling and rounds rising, so a successor is ready when the best one
// expires.
void Bbr::aggregation_update(uint64_t round, uint64_t value) {
  const MinMaxSample s{round, value};
  if (agg_[0].value == 0 || value >= agg_[0].value || round - agg_[2].time > kAggWindowRounds) {
    agg_ = {s, s, s};
    return;
  }
  if (value >= agg_[1].value) {
    agg_[1] = s;
    agg_[2] = s;
  } else if (value >= agg_[2].value) {
    agg_[2] = s;
  }
  const uint64_t dt = round - agg_[0].time;
  if (dt > kAggWindowRounds) {
    // The best sample is too old, so the others move up. With {(0,900),(3,700),(6,500)} as round
    // and value, a sample (11,400) leaves {(3,700),(6,500),(11,400)}.
    agg_[0] = agg_[1];
    agg_[1] = agg_[2];
    agg_[2] = s;
    if (round - agg_[0].time > kAggWindowRounds) {
      agg_[0] = agg_[1];
      agg_[1] = agg_[2];
      agg_[2] = s;
    }
  } else if (agg_[1].time == agg_[0].time && dt > kAggWindowRounds / 4) {
    // Second and best are still the same sample after more than a quarter of the window (10 / 4 =
    // 2 rounds), so a newer one takes the lower places as a later successor.
    agg_[1] = s;
    agg_[2] = s;
  } else if (agg_[2].time == agg_[1].time && dt > kAggWindowRounds / 2) {
    agg_[2] = s;
  }
}

void Bbr::on_ack(uint64_t flight, uint64_t ack, std::optional<uint64_t> acked_mark, uint64_t now,
                 bool app_limited) {
  // Taken before step 5 can raise the counter, so this acknowledgement's samples belong to the
  // round it may end.
  const uint64_t round = round_count_;
  latest_now_ = std::max(latest_now_, now);

  // 1. Bandwidth sample: the slower of the send and the acknowledgement rate.
  prev_total_acked_ = total_acked_;
  total_acked_ += ack;
  prev_ack_time_ = last_ack_time_;
  last_ack_time_ = now;
  if (prev_send_time_ != 0) {
    // Bytes times 1e9 over µs times 1000 is bytes per second: 1292 bytes in 1000 µs give
    // 1,292,000. Two sends at the same time give no usable send rate, so the maximum leaves the
    // choice to the acknowledgement rate. A first acknowledgement rates 0 and cannot raise
    // max_bw_.
    const uint64_t send_rate =
        last_send_time_ > prev_send_time_
            ? mul_div(total_sent_ - prev_total_sent_, 1'000'000'000ULL,
                      (last_send_time_ - prev_send_time_) * 1000)
            : kU64Max;
    const uint64_t ack_rate = prev_ack_time_ != 0 && now > prev_ack_time_
                                  ? mul_div(ack, 1'000'000'000ULL, (now - prev_ack_time_) * 1000)
                                  : 0;
    const uint64_t sample = std::min(send_rate, ack_rate);
    if (!app_limited && sample > max_bw_) {
      max_bw_ = sample;
      max_bw_round_ = round;
    }
  }

  // 2, 3. Acknowledgement aggregation.
  acked_overall_ += ack;
  // What max_bw_ would have delivered since the epoch began. While the epoch is ahead of that, the
  // surplus is recorded as excess; once it is not, a new epoch starts with this acknowledgement.
  const uint64_t expected = now > epoch_start_ ? mul_div(now - epoch_start_, max_bw_, 1'000'000) : 0;
  uint64_t excess = 0;
  if (epoch_bytes_ > expected) {
    epoch_bytes_ += ack;
    excess = epoch_bytes_ - expected;
    aggregation_update(round, excess);
  } else {
    epoch_bytes_ = ack;
    epoch_start_ = now;
  }

  // 4, 5. Rounds.
  if (acked_mark) largest_acked_mark_ = *acked_mark;
  // A round ends when the acknowledged mark passes the largest mark sent at the round's start,
  // which takes about one round trip.
  const bool round_start = ack > 0 && largest_acked_mark_ > end_of_round_mark_;
  if (round_start) {
    end_of_round_mark_ = largest_sent_mark_;
    ++round_count_;
  }

  // 6. Recovery.
  if (bytes_lost_ > 0) end_of_recovery_mark_ = largest_sent_mark_;
  if (recovery_ == Recovery::NotInRecovery) {
    if (bytes_lost_ > 0) {
      recovery_ = Recovery::Conservation;
      // Zero tells step 12 to set the window from the current flight. Moving the round mark as
      // well makes Conservation last until data sent after this point is acknowledged.
      recovery_window_ = 0;
      end_of_round_mark_ = largest_sent_mark_;
    }
  } else {
    if (round_start && recovery_ == Recovery::Conservation) recovery_ = Recovery::Growth;
    if (bytes_lost_ == 0 && largest_acked_mark_ > end_of_recovery_mark_) {
      recovery_ = Recovery::NotInRecovery;
    }
  }

  // 7. ProbeBw gain cycle.
  if (mode_ == Mode::ProbeBw) {
    // A phase normally lasts one minimum RTT. A probing gain stays longer until the flight has
    // reached its target or a loss occurs, and a draining gain ends early once the flight is down
    // to one BDP.
    bool advance = last_cycle_start_ && elapsed_more(now, *last_cycle_start_, min_rtt_);
    if (pacing_gain_ > 1.0f && bytes_lost_ == 0 && prev_flight_ < target_window(pacing_gain_)) {
      advance = false;
    }
    if (pacing_gain_ < 1.0f && flight <= target_window(1.0f)) advance = true;
    if (advance) {
      cycle_offset_ = static_cast<uint8_t>((cycle_offset_ + 1) % 8);
      last_cycle_start_ = now;
      const float next = config_.pacing_gains[cycle_offset_];
      // With drain_to_target the offset moves on but the draining gain stays while more than one
      // BDP is in flight.
      const bool keep = config_.drain_to_target && pacing_gain_ < 1.0f &&
                        std::fabs(next - 1.0f) < std::numeric_limits<float>::epsilon() &&
                        flight > target_window(1.0f);
      if (!keep) pacing_gain_ = next;
    }
  }

  // 8. Full bandwidth.
  if (round_start && !full_bw_ && !app_limited) {
    // The first round compares with 0 and so counts as growth. With a growth target of 1.25, for
    // example, 1,000,000 B/s must become 1,250,000 to reset the flat-round count.
    const uint64_t wanted = saturating_cast<uint64_t>(static_cast<double>(bw_at_last_round_) *
                                                      config_.startup_growth_target);
    if (max_bw_ >= wanted) {
      bw_at_last_round_ = max_bw_;
      round_wo_bw_gain_ = 0;
      aggregation_reset();
    } else {
      ++round_wo_bw_gain_;
      if (round_wo_bw_gain_ >= config_.rounds_without_growth ||
          recovery_ != Recovery::NotInRecovery) {
        full_bw_ = true;
      }
    }
  }

  // 9. Startup and Drain.
  if (mode_ == Mode::Startup && full_bw_) {
    set_mode(Mode::Drain);
    pacing_gain_ = drain_gain_;
    cwnd_gain_ = high_cwnd_gain_;
  }
  // Checked right after Drain may have been entered, so one acknowledgement can pass through Drain
  // into ProbeBw when the queue is already empty.
  if (mode_ == Mode::Drain && flight <= target_window(1.0f)) enter_probe_bandwidth_mode(now);

  // 10. ProbeRtt.
  // Before the first ProbeRtt the minimum RTT counts from the controller's creation: taken as
  // expired at once, the first acknowledgement would cut the window to the ProbeRtt floor,
  // the flat rounds there would end Startup at a fraction of the path's rate, and Drain would
  // never be entered.
  const bool expired =
      !app_limited && elapsed_more(now, probe_rtt_start_.value_or(created_), min_rtt_expiry_);
  if (expired && mode_ != Mode::ProbeRtt) {
    set_mode(Mode::ProbeRtt);
    pacing_gain_ = 1.0f;
    probe_rtt_exit_.reset();
    probe_rtt_start_ = now;
  }
  if (mode_ == Mode::ProbeRtt) {
    if (!probe_rtt_exit_) {
      // The timer starts only once the flight has come down to about the reduced window, so the
      // time spent draining does not count towards the probe.
      if (flight < cwnd() + mss_) {
        probe_rtt_exit_ = now + static_cast<uint64_t>(probe_rtt_time_.count());
      }
    } else if (round_start && now >= *probe_rtt_exit_) {
      if (full_bw_) {
        enter_probe_bandwidth_mode(now);
      } else {
        set_mode(Mode::Startup);
        pacing_gain_ = high_gain_;
        cwnd_gain_ = high_cwnd_gain_;
      }
    }
  }

  // 11. Window.
  if (mode_ != Mode::ProbeRtt) {
    uint64_t target = target_window(cwnd_gain_);
    if (full_bw_) {
      target += agg_[0].value;
      cwnd_ = std::min(target, cwnd_ + ack);
    } else {
      target += excess;
      if (cwnd_ < target || acked_overall_ < init_cwnd_bytes_) cwnd_ += ack;
    }
    cwnd_ = std::max(cwnd_, min_cwnd_bytes_);
  }

  // 12. Recovery window.
  if (recovery_ != Recovery::NotInRecovery) {
    if (recovery_window_ == 0) {
      recovery_window_ = std::max(min_cwnd_bytes_, flight + ack);
    } else {
      // Losses are subtracted, and Growth adds the acknowledged bytes back: 12,920 less 2584 lost
      // plus 1292 acknowledged is 11,628. The last line keeps room for what is in flight.
      recovery_window_ = bytes_lost_ > recovery_window_ ? mss_ : recovery_window_ - bytes_lost_;
      if (recovery_ == Recovery::Growth) recovery_window_ += ack;
      recovery_window_ = std::max({recovery_window_, flight + ack, min_cwnd_bytes_});
    }
  }

  // 13.
  prev_flight_ = flight;
  // Cleared last because steps 6, 7 and 12 all read it.
  bytes_lost_ = 0;
}

uint64_t Bbr::cwnd() const {
  if (mode_ == Mode::ProbeRtt) {
    return config_.probe_rtt_based_on_bdp ? target_window(config_.moderate_probe_rtt_multiplier)
                                          : min_cwnd_bytes_;
  }
  if (mode_ != Mode::Startup && recovery_ != Recovery::NotInRecovery) {
    return std::min(cwnd_, recovery_window_);
  }
  return cwnd_;
}

}  // namespace vesk_wuq
