// Catches what the process logs while it lives, at a level of the test's choosing, and counts
// the lines that hold a text; the former sink and level come back when it goes.
//
//   LogCapture logs(vesk_base::log::Level::Info);
//   ... run ...
//   EXPECT_EQ(logs.count(" connecting=>establish"), 1u);
//   logs.clear();                           // the next case counts its own lines
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_base/base/log.h"

namespace vesk_wuq::testing {

class LogCapture {
 public:
  explicit LogCapture(vesk_base::log::Level level) : sink_(std::make_shared<Sink>()) {
    level_ = vesk_base::log::max_level();
    vesk_base::log::set_max_level(level);
    previous_ = vesk_base::log::set_sink(sink_);
  }
  ~LogCapture() {
    vesk_base::log::set_max_level(level_);
    vesk_base::log::set_sink(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines whose message holds `part`.
  size_t count(const std::string& part) const { return sink_->count(part); }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public vesk_base::log::Sink {
   public:
    void write(const vesk_base::log::Record& r) noexcept override {
      std::lock_guard lock(mu_);
      lines_.emplace_back(r.message);
    }
    size_t count(const std::string& part) const {
      std::lock_guard lock(mu_);
      size_t n = 0;
      for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
      return n;
    }
    void clear() {
      std::lock_guard lock(mu_);
      lines_.clear();
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<vesk_base::log::Sink> previous_;
  vesk_base::log::Level level_;
};

}  // namespace vesk_wuq::testing
