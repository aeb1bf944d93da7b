#include "vesk_runtime/alarm.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

namespace vesk_runtime {
namespace internal {

struct AlarmRecord;

// One factory's alarms: the armed ones by deadline, and the one timer that waits for the first.
// Every field is guarded by `mutex`; the timer is also touched only on the worker (or, once the
// worker stopped, by the context's shutdown).
struct AlarmQueue {
  explicit AlarmQueue(Executor e) : ex(e), timer(std::in_place, e) {}

  bool live() const { return !stopped && !context_gone; }

  const Executor ex;
  std::mutex mutex;
  std::condition_variable returned;  // a callback returned
  std::multimap<vesk_base::SteadyTime, AlarmRecord*> armed;
  std::optional<boost::asio::steady_timer> timer;
  // The deadline of the timer's wait; max while none is outstanding.
  vesk_base::SteadyTime waiting_for = vesk_base::SteadyTime::max();
  bool rearm_posted = false;
  bool stopped = false;       // the factory is gone
  bool context_gone = false;  // the runtime shut the worker's context down
  const AlarmRecord* running = nullptr;
  std::thread::id runner;
};

struct AlarmRecord {
  // Shared with a running callback: the callback may destroy its own alarm.
  std::shared_ptr<const std::function<void()>> on_fire;
  std::optional<std::multimap<vesk_base::SteadyTime, AlarmRecord*>::iterator> at;
};

}  // namespace internal

namespace {

using internal::AlarmQueue;
using internal::AlarmRecord;

constexpr std::string_view kTarget = "vesk_runtime::alarm";
// Callbacks due at once run in turns of this many, so the worker's other work is not held up
// behind a burst of them.
constexpr int kCallbacksPerTurn = 64;

void on_timer(const std::shared_ptr<AlarmQueue>& q, const boost::system::error_code& ec);

// On the worker, `q->mutex` held: makes the timer wait for the first deadline, unless it waits
// for that one or an earlier one already.
void wait_for_first(const std::shared_ptr<AlarmQueue>& q) {
  if (!q->live() || q->armed.empty()) return;
  const vesk_base::SteadyTime first = q->armed.begin()->first;
  if (first >= q->waiting_for) return;
  q->waiting_for = first;
  q->timer->expires_at(first);  // fails the wait for a later deadline, which then does nothing
  q->timer->async_wait([q](const boost::system::error_code& e) { on_timer(q, e); });
}

void run_due(AlarmQueue& q, std::unique_lock<std::mutex>& lock) {
  const std::thread::id me = std::this_thread::get_id();
  for (int n = 0; n < kCallbacksPerTurn && q.live() && !q.armed.empty(); ++n) {
    auto first = q.armed.begin();
    if (first->first > vesk_base::real_clock().now()) break;
    AlarmRecord* r = first->second;
    q.armed.erase(first);
    r->at.reset();
    std::shared_ptr<const std::function<void()>> f = r->on_fire;
    q.running = r;
    q.runner = me;
    lock.unlock();
    try {
      (*f)();
    } catch (const std::exception& e) {
      // Caught here, so the alarms after it still fire and a destructor waiting for it returns.
      VESK_LOG_ERROR(kTarget, "alarm callback failed: {}", e.what());
    } catch (...) {
      VESK_LOG_ERROR(kTarget, "alarm callback failed with an unknown exception");
    }
    f.reset();  // what it holds may own the alarm, or the factory: let go outside the lock
    lock.lock();
    q.running = nullptr;
    q.runner = {};
    q.returned.notify_all();
  }
}

void on_timer(const std::shared_ptr<AlarmQueue>& q, const boost::system::error_code& ec) {
  // Aborted: replaced by a wait for an earlier deadline, or the timer went.
  if (ec == boost::asio::error::operation_aborted) return;
  std::unique_lock lock(q->mutex);
  q->waiting_for = vesk_base::SteadyTime::max();
  run_due(*q, lock);
  wait_for_first(q);
}

// Drops the queue's timer when the runtime shuts a worker's context down (after its thread
// stopped, before its timers go): the queues outlive the runtime in whatever holds their alarms.
class AlarmService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit AlarmService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<AlarmQueue>& q) {
    std::lock_guard lock(mutex_);
    if (queues_.size() >= prune_at_) {
      std::erase_if(queues_, [](const std::weak_ptr<AlarmQueue>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(16, 2 * queues_.size());
    }
    queues_.push_back(q);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<AlarmQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      queues.swap(queues_);
    }
    for (const auto& w : queues) {
      std::shared_ptr<AlarmQueue> q = w.lock();
      if (!q) continue;
      std::lock_guard lock(q->mutex);
      q->context_gone = true;
      q->timer.reset();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<AlarmQueue>> queues_;
  std::size_t prune_at_ = 16;
};

boost::asio::execution_context::id AlarmService::id;

class WorkerAlarm final : public vesk_base::Alarm {
 public:
  WorkerAlarm(std::shared_ptr<AlarmQueue> q, std::function<void()> on_fire) : q_(std::move(q)) {
    record_.on_fire = std::make_shared<const std::function<void()>>(std::move(on_fire));
  }

  ~WorkerAlarm() override {
    std::unique_lock lock(q_->mutex);
    disarm();
    if (q_->running == &record_ && q_->runner != std::this_thread::get_id()) {
      q_->returned.wait(lock, [&] { return q_->running != &record_; });
    }
  }

  void set(vesk_base::SteadyTime deadline) override {
    std::lock_guard lock(q_->mutex);
    disarm();
    record_.at = q_->armed.emplace(deadline, &record_);
    if (!q_->live()) return;
    if (q_->ex.running_in_this_thread()) {
      wait_for_first(q_);
    } else if (deadline < q_->waiting_for && !q_->rearm_posted) {
      // Posted under the lock: the context cannot be shut down between the check and the post.
      q_->rearm_posted = true;
      boost::asio::post(q_->ex, [q = q_] {
        std::lock_guard l(q->mutex);
        q->rearm_posted = false;
        wait_for_first(q);
      });
    }
  }

  void cancel() override {
    std::lock_guard lock(q_->mutex);
    disarm();
  }

  bool is_set() const override {
    std::lock_guard lock(q_->mutex);
    return record_.at.has_value();
  }

 private:
  // The timer may still wake for the deadline; it then finds nothing due.
  void disarm() {
    if (!record_.at) return;
    q_->armed.erase(*record_.at);
    record_.at.reset();
  }

  std::shared_ptr<AlarmQueue> q_;
  AlarmRecord record_;
};

}  // namespace

WorkerAlarmFactory::WorkerAlarmFactory(boost::asio::io_context::executor_type ex)
    : queue_(std::make_shared<AlarmQueue>(ex)) {
  boost::asio::use_service<AlarmService>(ex.context()).add(queue_);
}

WorkerAlarmFactory::WorkerAlarmFactory() : WorkerAlarmFactory(next_executor()) {}

WorkerAlarmFactory::~WorkerAlarmFactory() {
  const std::shared_ptr<AlarmQueue>& q = queue_;
  std::unique_lock lock(q->mutex);
  q->stopped = true;
  if (q->running && q->runner != std::this_thread::get_id()) {
    q->returned.wait(lock, [&] { return q->running == nullptr; });
  }
  if (q->context_gone || !q->timer) return;
  // The timer is the worker's: elsewhere it goes there to be destroyed, the queue with it.
  if (q->ex.running_in_this_thread()) {
    q->timer.reset();
  } else {
    boost::asio::post(q->ex, [q] {
      std::lock_guard l(q->mutex);
      q->timer.reset();
    });
  }
}

std::unique_ptr<vesk_base::Alarm> WorkerAlarmFactory::create_alarm(std::function<void()> on_fire) {
  return std::make_unique<WorkerAlarm>(queue_, std::move(on_fire));
}

}  // namespace vesk_runtime
