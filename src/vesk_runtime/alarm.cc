#include "vesk_runtime/alarm.h"

#include <cstdint>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace vesk_runtime {
namespace {

class WorkerAlarm final : public vesk_base::Alarm {
 public:
  WorkerAlarm(boost::asio::io_context::executor_type ex, std::function<void()> on_fire)
      : state_(std::make_shared<State>(ex, std::move(on_fire))) {}

  ~WorkerAlarm() override { cancel(); }

  void set(vesk_base::SteadyTime deadline) override {
    State& s = *state_;
    const uint64_t armed = ++s.generation;
    s.armed = true;
    s.timer.expires_at(deadline);  // fails the wait of an earlier deadline
    // The wait holds the state weakly: a destroyed alarm's wait finds nothing to run. A wait
    // that completes after a later set or cancel sees another generation and does nothing.
    s.timer.async_wait([weak = std::weak_ptr<State>(state_), armed](const boost::system::error_code&) {
      std::shared_ptr<State> st = weak.lock();
      if (!st || st->generation != armed || !st->armed) return;
      st->armed = false;
      // `st` keeps the state while the callback runs, so the callback may destroy its alarm.
      st->on_fire();
    });
  }

  void cancel() override {
    State& s = *state_;
    if (!s.armed) return;
    ++s.generation;
    s.armed = false;
    s.timer.cancel();
  }

  bool is_set() const override { return state_->armed; }

 private:
  struct State {
    State(boost::asio::io_context::executor_type ex, std::function<void()> f) : timer(ex), on_fire(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_fire;
    uint64_t generation = 0;  // bumped by every set and cancel: names the one wait that may fire
    bool armed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<vesk_base::Alarm> WorkerAlarmFactory::create_alarm(std::function<void()> on_fire) {
  return std::make_unique<WorkerAlarm>(ex_, std::move(on_fire));
}

}  // namespace vesk_runtime
