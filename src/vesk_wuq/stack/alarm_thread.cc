#include "vesk_wuq/stack/alarm_thread.h"

#include "vesk_base/crypto/thread_state.h"

namespace vesk_wuq {

struct ThreadAlarms::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t next_id = 0;
  std::multimap<vesk_base::SteadyTime, uint64_t> queue;  // deadline -> alarm id
  std::map<uint64_t, std::pair<vesk_base::SteadyTime, std::function<void()>*>> armed;
  uint64_t running = 0;  // the id whose callback runs, 0 for none
  std::thread::id runner;
};

class ThreadAlarms::ThreadAlarm final : public vesk_base::Alarm {
 public:
  ThreadAlarm(std::shared_ptr<Shared> s, std::function<void()> f) : s_(std::move(s)), f_(std::move(f)) {
    std::lock_guard lock(s_->mutex);
    id_ = ++s_->next_id;
  }
  ~ThreadAlarm() override {
    std::unique_lock lock(s_->mutex);
    disarm();
    if (std::this_thread::get_id() != s_->runner) s_->cv.wait(lock, [&] { return s_->running != id_; });
  }
  void set(vesk_base::SteadyTime deadline) override {
    std::lock_guard lock(s_->mutex);
    disarm();
    s_->armed[id_] = {deadline, &f_};
    s_->queue.emplace(deadline, id_);
    s_->cv.notify_all();
  }
  void cancel() override {
    std::lock_guard lock(s_->mutex);
    disarm();
  }
  bool is_set() const override {
    std::lock_guard lock(s_->mutex);
    return s_->armed.count(id_) != 0;
  }

 private:
  void disarm() {
    auto it = s_->armed.find(id_);
    if (it == s_->armed.end()) return;
    auto [b, e] = s_->queue.equal_range(it->second.first);
    for (auto q = b; q != e; ++q) {
      if (q->second == id_) {
        s_->queue.erase(q);
        break;
      }
    }
    s_->armed.erase(it);
  }
  std::shared_ptr<Shared> s_;
  std::function<void()> f_;
  uint64_t id_ = 0;
};

ThreadAlarms::ThreadAlarms() : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([s = shared_] {
    std::unique_lock lock(s->mutex);
    s->runner = std::this_thread::get_id();
    while (!s->stopping) {
      if (s->queue.empty()) {
        s->cv.wait(lock);
        continue;
      }
      auto first = s->queue.begin();
      if (first->first > vesk_base::real_clock().now()) {
        const vesk_base::SteadyTime when = first->first;  // the node may go while we wait
        s->cv.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      s->queue.erase(first);
      // A copy: the callback may destroy its own alarm.
      std::function<void()> f = *s->armed.at(id).second;
      s->armed.erase(id);
      s->running = id;
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
      s->running = 0;
      s->cv.notify_all();
    }
    lock.unlock();
    // Callbacks cipher; the thread is detached when the last holder let go inside one.
    vesk_base::release_crypto_thread_state();
  });
}

ThreadAlarms::~ThreadAlarms() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  // The last holder of the alarms can let go inside one of their own callbacks: the thread then
  // ends by itself once that callback returns, holding only the shared state.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::unique_ptr<vesk_base::Alarm> ThreadAlarms::create_alarm(std::function<void()> on_fire) {
  return std::make_unique<ThreadAlarm>(shared_, std::move(on_fire));
}

}  // namespace vesk_wuq
