// The package stream's benchmarks' common parts: a one-way transfer through an open stream pair
// timed from the first write to the last byte read, the bytes it moves, and a trace of the
// sending controller's window and RTO sampled every 100 ms into a CSV file.
//
//   CcTrace trace(trace_path("wuq_package_stream_netns_loss1"));
//   const Bytes data = transfer_bytes(8 << 20);
//   double s = package_seconds(*pair, data);  // -1 when the bytes did not all arrive
//   trace.summary(stderr);
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stream_pair.h"

namespace package_bench {

using vesk_wuq::Bytes;
using BenchClock = std::chrono::steady_clock;

// Reads until `n` bytes arrived; false on an error or an early end.
template <class Read>
bool drain(size_t n, Read read) {
  Bytes buf(256 * 1024);
  size_t got = 0;
  while (got < n) {
    const long k = read(buf);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

inline Bytes transfer_bytes(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  return data;
}

// Seconds for `data` to cross from `s.mine` to `s.theirs`, or -1.
inline double package_seconds(const vesk_wuq::testing::StackStreamPair& s, const Bytes& data) {
  const auto t0 = BenchClock::now();
  std::thread writer([&] { (void)vesk_wuq::testing::write_all(s.mine, data); });
  const bool ok = drain(data.size(), [&](Bytes& buf) -> long {
    auto n = vesk_wuq::testing::read_some(s.theirs, buf);
    return n ? long(*n) : -1;
  });
  const double secs = std::chrono::duration<double>(BenchClock::now() - t0).count();
  writer.join();
  return ok ? secs : -1;
}

// Where a trace named `name` is written: under $VESK_BENCH_OUT, else the working directory.
inline std::string trace_path(const std::string& name) {
  const char* dir = std::getenv("VESK_BENCH_OUT");
  return std::string(dir && *dir ? dir : ".") + "/" + name + ".csv";
}

// While it lives, the package stream writers' debug records (and only theirs) are read for each
// stream's window and RTO, and the latest values are written every 100 ms as
// "ms,stream,cwnd_bytes,rto_us,no_ack_timeouts". The RTO is the one of the last RTT estimate;
// a timeout without any ack doubles it, counted in the last column until the next estimate.
class CcTrace {
 public:
  explicit CcTrace(std::string path) : path_(std::move(path)), sink_(std::make_shared<Sink>()) {
    level_ = vesk_base::log::max_level();
    previous_ = vesk_base::log::set_sink(sink_);
    vesk_base::log::set_max_level(vesk_base::log::Level::Debug);
    out_ = std::fopen(path_.c_str(), "w");
    if (out_) std::fputs("ms,stream,cwnd_bytes,rto_us,no_ack_timeouts\n", out_);
    sampler_ = std::thread([this] { sample(); });
  }
  ~CcTrace() {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    sampler_.join();
    vesk_base::log::set_max_level(level_);
    vesk_base::log::set_sink(previous_);
    if (out_) std::fclose(out_);
  }
  CcTrace(const CcTrace&) = delete;
  CcTrace& operator=(const CcTrace&) = delete;

  // One line per stream that sent data: samples, its window's least, greatest and last value,
  // and its last RTO.
  void summary(std::FILE* to) const {
    std::lock_guard lock(sink_->mu);
    for (const auto& [who, s] : sink_->streams) {
      if (s.cwnd_updates == 0) continue;
      std::fprintf(to, "  trace %s: %llu samples, cwnd %llu..%llu last %llu bytes, rto %llu us, %llu no-ack timeouts -> %s\n",
                   who.c_str(), (unsigned long long)s.samples, (unsigned long long)s.min_cwnd,
                   (unsigned long long)s.max_cwnd, (unsigned long long)s.cwnd, (unsigned long long)s.rto_us,
                   (unsigned long long)s.no_ack_total, path_.c_str());
    }
  }

 private:
  struct StreamCc {
    uint64_t cwnd = 0, rto_us = 0, min_cwnd = UINT64_MAX, max_cwnd = 0;
    uint64_t cwnd_updates = 0, no_ack = 0, no_ack_total = 0, samples = 0;
  };
  class Sink final : public vesk_base::log::Sink {
   public:
    bool enabled(vesk_base::log::Level level, std::string_view target) const noexcept override {
      return level <= vesk_base::log::Level::Debug && target == "vesk_wuq::stream::package::write";
    }
    void write(const vesk_base::log::Record& r) noexcept override {
      const std::string_view m = r.message;
      size_t at;
      try {
        if ((at = m.find(" update cwnd: ")) != std::string_view::npos) {
          std::lock_guard lock(mu);
          StreamCc& s = streams[std::string(m.substr(0, at))];
          s.cwnd = number(m.substr(at + 14));
          s.min_cwnd = std::min(s.min_cwnd, s.cwnd);
          s.max_cwnd = std::max(s.max_cwnd, s.cwnd);
          ++s.cwnd_updates;
        } else if ((at = m.find(" estimate rtt:")) != std::string_view::npos) {
          const size_t rto = m.find(" rto:", at);
          if (rto == std::string_view::npos) return;
          std::lock_guard lock(mu);
          StreamCc& s = streams[std::string(m.substr(0, at))];
          s.rto_us = number(m.substr(rto + 5));
          s.no_ack = 0;
        } else if ((at = m.find(" cc no ack in rto")) != std::string_view::npos) {
          std::lock_guard lock(mu);
          StreamCc& s = streams[std::string(m.substr(0, at))];
          ++s.no_ack;
          ++s.no_ack_total;
        }
      } catch (...) {
        // Out of memory for a stream's name: the record is not traced.
      }
    }
    static uint64_t number(std::string_view s) {
      uint64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
    mutable std::mutex mu;
    std::map<std::string, StreamCc> streams;
  };

  void sample() {
    const auto t0 = BenchClock::now();
    std::unique_lock stop_lock(stop_mu_);
    while (!stop_cv_.wait_for(stop_lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(BenchClock::now() - t0).count());
      std::lock_guard lock(sink_->mu);
      for (auto& [who, s] : sink_->streams) {
        if (s.cwnd_updates == 0) continue;
        ++s.samples;
        if (out_) {
          std::fprintf(out_, "%ld,\"%s\",%llu,%llu,%llu\n", ms, who.c_str(), (unsigned long long)s.cwnd,
                       (unsigned long long)s.rto_us, (unsigned long long)s.no_ack);
        }
      }
    }
  }

  std::string path_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<vesk_base::log::Sink> previous_;
  vesk_base::log::Level level_;
  std::FILE* out_ = nullptr;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sampler_;
};

}  // namespace package_bench
