// BBR: a bandwidth and minimum-RTT model that paces at the bottleneck rate and keeps about two
// BDPs in flight, moving through Startup, Drain, ProbeBw and ProbeRtt. The stream's controller
// by default. Times are zarvy times (µs); marks are the owner's send times.
//
//   Bbr bbr(1292, BbrConfig{}, now);
//   bbr.cwnd();  // 12920 before any acknowledgement
//   bbr.rate();  // 0 until a bandwidth sample
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vesk_wuq/cc/cc_impl.h"
#include "vesk_wuq/config/config.h"

namespace vesk_wuq {

class Bbr final : public CcImpl {
 public:
  enum class Mode : uint8_t { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };
  enum class Recovery : uint8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

  Bbr(uint64_t mss, const BbrConfig& config, uint64_t now);

  void on_sent(uint64_t now, uint64_t bytes, uint64_t sent_mark) override;
  uint64_t rate() const override { return max_bw_; }
  uint64_t cwnd() const override;
  void on_estimate(CcDuration min_rtt, CcDuration rto, CcDuration delay, bool app_limited) override;
  void on_ack(uint64_t flight, uint64_t ack, std::optional<uint64_t> acked_mark, uint64_t now,
              bool app_limited) override;
  void on_loss(uint64_t lost) override { bytes_lost_ += lost; }
  CcDuration on_no_resp(CcDuration rto, uint64_t lost) override;
  void on_time_escape(uint64_t) override {}

  void enter_probe_bandwidth_mode(uint64_t now);

  Mode mode() const { return mode_; }
  Recovery recovery() const { return recovery_; }
  uint8_t cycle_offset() const { return cycle_offset_; }
  float pacing_gain() const { return pacing_gain_; }
  CcDuration min_rtt() const { return min_rtt_; }
  uint64_t round_count() const { return round_count_; }
  // How often the controller entered `mode` (a mode may last less than one acknowledgement).
  uint32_t mode_entries(Mode mode) const { return mode_entries_[static_cast<size_t>(mode)]; }

 private:
  struct MinMaxSample {
    uint64_t time = 0;  // round
    uint64_t value = 0;
  };
  uint64_t target_window(float gain) const;
  void set_mode(Mode mode) {
    mode_ = mode;
    ++mode_entries_[static_cast<size_t>(mode)];
  }
  // Whether more than `d` has passed from `since` to `now`.
  static bool elapsed_more(uint64_t now, uint64_t since, CcDuration d);
  void aggregation_update(uint64_t round, uint64_t value);
  void aggregation_reset() { agg_ = {}; }

  BbrConfig config_;
  uint64_t mss_;
  uint64_t min_cwnd_bytes_;
  uint64_t init_cwnd_bytes_;
  uint64_t cwnd_;
  CcDuration min_rtt_{0};
  Mode mode_ = Mode::Startup;
  Recovery recovery_ = Recovery::NotInRecovery;
  float pacing_gain_;
  float cwnd_gain_;
  float high_gain_;
  float drain_gain_;
  float high_cwnd_gain_;
  std::optional<uint64_t> last_cycle_start_;
  std::optional<uint64_t> probe_rtt_exit_;
  std::optional<uint64_t> probe_rtt_start_;
  uint8_t cycle_offset_ = 0;
  // Bandwidth sampler.
  uint64_t total_acked_ = 0, prev_total_acked_ = 0;
  uint64_t last_ack_time_ = 0, prev_ack_time_ = 0;
  uint64_t total_sent_ = 0, prev_total_sent_ = 0;
  uint64_t last_send_time_ = 0, prev_send_time_ = 0;
  uint64_t max_bw_ = 0;
  uint64_t max_bw_round_ = 0;
  uint64_t acked_overall_ = 0;
  uint64_t bytes_lost_ = 0;
  uint64_t recovery_window_ = 0;
  uint64_t prev_flight_ = 0;
  uint64_t largest_acked_mark_ = 0, largest_sent_mark_ = 0;
  uint64_t end_of_recovery_mark_ = 0, end_of_round_mark_ = 0;
  uint64_t round_count_ = 0;
  uint64_t bw_at_last_round_ = 0;
  uint8_t round_wo_bw_gain_ = 0;
  bool full_bw_ = false;
  static constexpr uint64_t kAggWindowRounds = 10;
  std::array<MinMaxSample, 3> agg_{};
  CcDuration min_rtt_expiry_;
  CcDuration probe_rtt_time_;
  uint64_t epoch_start_;
  // The latest time any event brought: the RTT sample carries none, and its expiry is judged
  // against the present.
  uint64_t latest_now_;
  uint64_t created_;
  std::array<uint32_t, 4> mode_entries_{1, 0, 0, 0};
  uint64_t epoch_bytes_ = 0;
};

}  // namespace vesk_wuq
