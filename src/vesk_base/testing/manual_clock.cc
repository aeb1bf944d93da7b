#include "vesk_base/testing/manual_clock.h"

#include <map>
#include <utility>

namespace vesk_base::testing {

struct ManualClock::State {
  mutable std::mutex mu;
  SteadyTime steady{std::chrono::hours(1000)};
  SystemTime system{std::chrono::seconds(1767225600)};
  uint64_t next_order = 0;
  // Armed alarms by (deadline, order set); an alarm holds the key it is filed under.
  std::map<std::pair<SteadyTime, uint64_t>, ManualAlarm*> armed;
};

class ManualClock::ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::shared_ptr<State> state, std::function<void()> on_fire)
      : state_(std::move(state)), on_fire_(std::move(on_fire)) {}
  ~ManualAlarm() override { cancel(); }

  void set(SteadyTime deadline) override {
    std::lock_guard lock(state_->mu);
    unfile_locked();
    key_ = {deadline, state_->next_order++};
    state_->armed.emplace(key_, this);
    armed_ = true;
  }
  void cancel() override {
    std::lock_guard lock(state_->mu);
    unfile_locked();
  }
  bool is_set() const override {
    std::lock_guard lock(state_->mu);
    return armed_;
  }

  // Called with the lock held, after the clock took it off the armed map.
  void mark_fired_locked() { armed_ = false; }
  const std::function<void()>& on_fire() const { return on_fire_; }

 private:
  void unfile_locked() {
    if (!armed_) return;
    state_->armed.erase(key_);
    armed_ = false;
  }

  std::shared_ptr<State> state_;
  std::function<void()> on_fire_;
  std::pair<SteadyTime, uint64_t> key_{};
  bool armed_ = false;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mu);
  return state_->system;
}

std::unique_ptr<Alarm> ManualClock::create_alarm(std::function<void()> on_fire) {
  return std::make_unique<ManualAlarm>(state_, std::move(on_fire));
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(state_->mu);
    target = state_->steady + d;
  }
  for (;;) {
    std::function<void()> run;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->armed.begin();
      if (it == state_->armed.end() || it->first.first > target) break;
      // Time moves to the alarm's deadline before it runs (never backwards for a past one).
      if (it->first.first > state_->steady) {
        state_->system += it->first.first - state_->steady;
        state_->steady = it->first.first;
      }
      ManualAlarm* due = it->second;
      state_->armed.erase(it);
      due->mark_fired_locked();
      run = due->on_fire();
    }
    // Run a copy, unlocked: the callback may set, cancel or destroy alarms (its own too), or
    // read the clock.
    run();
  }
  std::lock_guard lock(state_->mu);
  if (target > state_->steady) {
    state_->system += target - state_->steady;
    state_->steady = target;
  }
}

void ManualClock::set_system_now(SystemTime t) {
  std::lock_guard lock(state_->mu);
  state_->system = t;
}

SteadyTime ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->armed.empty() ? SteadyTime::max() : state_->armed.begin()->first.first;
}

size_t ManualClock::armed_count() const {
  std::lock_guard lock(state_->mu);
  return state_->armed.size();
}

}  // namespace vesk_base::testing
