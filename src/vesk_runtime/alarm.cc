#include "vesk_runtime/alarm.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vesk_runtime {
namespace {

class WorkerAlarm final : public vesk_base::Alarm {
 public:
  WorkerAlarm(boost::asio::io_context::executor_type ex, std::function<void()> on_fire)
      : ex_(ex), state_(std::make_shared<State>(ex, std::move(on_fire))) {}

  ~WorkerAlarm() override {
    cancel();
    // The timer is the worker's: elsewhere its last handle goes back there to be destroyed.
    if (!ex_.running_in_this_thread()) boost::asio::post(ex_, [s = std::move(state_)] {});
  }

  void set(vesk_base::SteadyTime deadline) override {
    uint64_t armed;
    {
      std::lock_guard lock(state_->mutex);
      armed = ++state_->generation;
      state_->armed = true;
    }
    if (ex_.running_in_this_thread()) {
      arm(state_, armed, deadline);
    } else {
      boost::asio::post(ex_, [weak = std::weak_ptr<State>(state_), armed, deadline] {
        if (auto st = weak.lock()) arm(st, armed, deadline);
      });
    }
  }

  void cancel() override {
    uint64_t cancelled;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->armed) return;
      cancelled = ++state_->generation;
      state_->armed = false;
    }
    // The wait would find another generation anyway; cancelling frees it at once.
    if (ex_.running_in_this_thread()) {
      state_->timer.cancel();
    } else {
      boost::asio::post(ex_, [weak = std::weak_ptr<State>(state_), cancelled] {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock lock(st->mutex);
        if (st->generation != cancelled) return;  // set again since: that wait must stay
        lock.unlock();
        st->timer.cancel();
      });
    }
  }

  bool is_set() const override {
    std::lock_guard lock(state_->mutex);
    return state_->armed;
  }

 private:
  struct State {
    State(boost::asio::io_context::executor_type ex, std::function<void()> f) : timer(ex), on_fire(std::move(f)) {}
    boost::asio::steady_timer timer;  // touched on the worker only
    std::function<void()> on_fire;
    std::mutex mutex;
    uint64_t generation = 0;  // bumped by every set and cancel: names the one wait that may fire
    bool armed = false;
  };

  // On the worker: waits for `deadline` unless a later set or cancel came first.
  static void arm(const std::shared_ptr<State>& st, uint64_t armed, vesk_base::SteadyTime deadline) {
    {
      std::lock_guard lock(st->mutex);
      if (st->generation != armed) return;
    }
    st->timer.expires_at(deadline);  // fails the wait of an earlier deadline
    // The wait holds the state weakly: a destroyed alarm's wait finds nothing to run. A wait
    // that completes after a later set or cancel sees another generation and does nothing.
    st->timer.async_wait([weak = std::weak_ptr<State>(st), armed](const boost::system::error_code&) {
      std::shared_ptr<State> s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        if (s->generation != armed || !s->armed) return;
        s->armed = false;
      }
      // `s` keeps the state while the callback runs, so the callback may destroy its alarm.
      s->on_fire();
    });
  }

  boost::asio::io_context::executor_type ex_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<vesk_base::Alarm> WorkerAlarmFactory::create_alarm(std::function<void()> on_fire) {
  return std::make_unique<WorkerAlarm>(ex_, std::move(on_fire));
}

}  // namespace vesk_runtime
