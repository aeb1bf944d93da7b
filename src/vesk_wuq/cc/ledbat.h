// LEDBAT: a scavenger controller that keeps the one-way queueing delay near a target and
// yields to other traffic. The named-data channels' controller by default. Times are zarvy
// times (µs).
//
//   Ledbat ledbat(1416, LedbatConfig{}, now);
//   ledbat.on_estimate(min_rtt, rto, delay, false);
//   ledbat.on_ack(flight, acked, std::nullopt, now, false);
#pragma once

#include <cstdint>
#include <deque>

#include "vesk_wuq/cc/cc_impl.h"
#include "vesk_wuq/config/config.h"

namespace vesk_wuq {

class Ledbat final : public CcImpl {
 public:
  // `config.history_len` must be at least 1 (checked with the stack's configuration); a 0
  // here is taken as 1 so the histories are never empty.
  Ledbat(uint64_t mss, const LedbatConfig& config, uint64_t now);

  void on_sent(uint64_t, uint64_t, uint64_t) override {}
  uint64_t rate() const override { return 0; }
  uint64_t mss() const { return mss_; }
  uint64_t cwnd() const override { return cwnd_; }
  void on_estimate(CcDuration min_rtt, CcDuration rto, CcDuration delay, bool app_limited) override;
  void on_ack(uint64_t flight, uint64_t ack, std::optional<uint64_t> acked_mark, uint64_t now,
              bool app_limited) override;
  void on_loss(uint64_t lost) override;
  CcDuration on_no_resp(CcDuration rto, uint64_t lost) override;
  void on_time_escape(uint64_t now) override;

 private:
  static constexpr int64_t kEmpty = INT64_MAX;
  int64_t target_us_;
  int64_t history_interval_us_;
  uint64_t min_cwnd_;
  uint64_t gain_;
  uint64_t history_len_;
  uint64_t mss_;
  uint64_t last_rollover_;
  std::deque<int64_t> base_delays_;
  std::deque<int64_t> current_delays_;
  uint64_t cwnd_;
};

}  // namespace vesk_wuq
