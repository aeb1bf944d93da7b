/*
 * Moves a byte window by comparing the lowest recent delay with the lowest delay of past
 * intervals. on_estimate feeds both histories, on_ack compares their minimums, and on_time_escape
 * ages the baseline. Both histories keep history_len_ entries throughout, and cwnd_ stays at or
 * above min_cwnd_.
 */
#include "vesk_wuq/cc/ledbat.h"

#include <algorithm>

#include "vesk_wuq/cc/saturating.h"

namespace vesk_wuq {

namespace {
int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
}  // namespace

// The initialisers read members set before them, so the declaration order matters: last_rollover_
// needs history_interval_us_, and cwnd_ needs min_cwnd_.
Ledbat::Ledbat(uint64_t mss, const LedbatConfig& config, uint64_t now)
    : target_us_(micros(config.target)),
      history_interval_us_(micros(config.history_interval)),
      min_cwnd_(config.min_cwnd * mss),
      gain_(config.gain * mss),
      history_len_(std::max<uint64_t>(config.history_len, 1)),
      mss_(mss),
      last_rollover_(now > static_cast<uint64_t>(history_interval_us_)
                         ? now - static_cast<uint64_t>(history_interval_us_)
                         : 0),
      base_delays_(history_len_, kEmpty),
      current_delays_(history_len_, kEmpty),
      cwnd_(min_cwnd_) {}

void Ledbat::on_estimate(CcDuration, CcDuration, CcDuration delay, bool) {
  const int64_t d = delay.count();
  base_delays_.back() = std::min(base_delays_.back(), d);
  current_delays_.pop_front();
  current_delays_.push_back(d);
}

void Ledbat::on_ack(uint64_t, uint64_t ack, std::optional<uint64_t>, uint64_t, bool) {
  const int64_t current = *std::min_element(current_delays_.begin(), current_delays_.end());
  const int64_t base = *std::min_element(base_delays_.begin(), base_delays_.end());
  // The difference first: with no sample both are "empty" and cancel out exactly, off = 1.
  const double target = static_cast<double>(target_us_);
  const double off = (target + (static_cast<double>(base) - static_cast<double>(current))) / target;
  const double ratio = static_cast<double>(std::min(ack, cwnd_)) /
                       static_cast<double>(std::max(ack, cwnd_));
  // Target 100000, base 20000 and current 70000 give off 0.5; with gain_ 11328, cwnd_ 2832 and ack
  // 1416, x is 11328 * 0.5 * 0.5 = 2832 and the window becomes 5664.
  const int64_t x = saturating_cast<int64_t>(static_cast<double>(gain_) * ratio * off);
  int64_t next;
  if (__builtin_add_overflow(static_cast<int64_t>(std::min<uint64_t>(cwnd_, INT64_MAX)), x, &next)) {
    next = x > 0 ? INT64_MAX : 0;
  }
  // A negative sum becomes 0 before the unsigned cast, which would otherwise wrap to a huge
  // window.
  cwnd_ = std::max(next > 0 ? static_cast<uint64_t>(next) : 0, min_cwnd_);
}

void Ledbat::on_loss(uint64_t) { cwnd_ = std::max(cwnd_ / 2, min_cwnd_); }

CcDuration Ledbat::on_no_resp(CcDuration rto, uint64_t) {
  cwnd_ = min_cwnd_;
  return 2 * rto;
}

void Ledbat::on_time_escape(uint64_t now) {
  // The order test comes first because the unsigned subtraction would wrap if the clock stepped
  // back.
  if (now <= last_rollover_ || now - last_rollover_ <= static_cast<uint64_t>(history_interval_us_)) {
    return;
  }
  last_rollover_ = now;
  base_delays_.pop_front();
  base_delays_.push_back(kEmpty);
  // With no baseline left, a real current delay set against kEmpty would make off enormous, so the
  // samples are cleared too.
  if (std::all_of(base_delays_.begin(), base_delays_.end(), [](int64_t v) { return v == kEmpty; })) {
    std::fill(current_delays_.begin(), current_delays_.end(), kEmpty);
  }
}

}  // namespace vesk_wuq
