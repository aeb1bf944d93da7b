#include "vesk_wuq/interface/tcp/job_pool.h"

#include <sys/stat.h>

#include <map>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/interface/tcp/hand_over.h"

namespace vesk_wuq::interface_internal {

namespace {
constexpr const char* kTarget = "vesk_wuq::interface::tcp::job_pool";
}  // namespace

namespace {
// The network namespace of the calling thread. A thread starts in its creator's namespace and a
// socket is made in its thread's, so a job must run on a thread of the namespace that asked for it
// (tests put the stacks of one process in namespaces of their own). 0 where /proc cannot tell.
uint64_t current_net() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}
}  // namespace

struct JobPool::State {
  State(size_t max, std::chrono::milliseconds idle) : cap(max), idle_end(idle), net(current_net()) {}
  const size_t cap;
  const std::chrono::milliseconds idle_end;
  const uint64_t net;  // the namespace of every thread of the pool
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable gone;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t alive = 0;
  size_t started = 0;
  bool ending = false;
};

namespace {
// The pool whose thread this is, so that a pool ended from one of its own jobs does not wait on
// itself.
thread_local const void* t_pool = nullptr;
}  // namespace

std::shared_ptr<JobPool> JobPool::shared() {
  static std::mutex mutex;
  static std::map<uint64_t, std::weak_ptr<JobPool>> by_net;
  const uint64_t net = current_net();
  std::lock_guard lock(mutex);
  std::weak_ptr<JobPool>& current = by_net[net];
  auto pool = current.lock();
  if (!pool) {
    pool = std::make_shared<JobPool>(kDefaultMaxThreads, kDefaultIdleEnd);
    current = pool;
  }
  return pool;
}

JobPool::JobPool(size_t max_threads, std::chrono::milliseconds idle_end)
    : state_(std::make_shared<State>(max_threads, idle_end)) {}

JobPool::~JobPool() {
  std::unique_lock lock(state_->mutex);
  state_->ending = true;
  state_->wake.notify_all();
  const size_t self = t_pool == state_.get() ? 1 : 0;
  state_->gone.wait(lock, [&] { return state_->alive == self; });
}

bool JobPool::run(std::function<void()> job) {
  std::shared_ptr<State> s = state_;
  // Asked from another namespace: a thread of its own, made from the asking thread, is in it.
  if (current_net() != s->net) return run_on_own_thread(std::move(job));
  {
    std::lock_guard lock(s->mutex);
    if (s->queue.size() < s->idle) {
      s->queue.push_back(std::move(job));
      s->wake.notify_one();
      return true;
    }
    if (s->alive < s->cap) {
      try {
        std::thread([s] {
          t_pool = s.get();
          std::unique_lock lock(s->mutex);
          for (;;) {
            if (s->queue.empty()) {
              if (s->ending) break;
              ++s->idle;
              const bool woken = s->wake.wait_for(lock, s->idle_end, [&] { return !s->queue.empty() || s->ending; });
              --s->idle;
              if (!woken) break;
              continue;
            }
            std::function<void()> next = std::move(s->queue.front());
            s->queue.pop_front();
            lock.unlock();
            run_jobs_here(next);
            next = nullptr;
            lock.lock();
          }
          lock.unlock();
          // The jobs handshake and cipher: the crypto library's state of this thread goes before
          // the pool counts it gone, which may be the process's last step.
          vesk_base::release_crypto_thread_state();
          lock.lock();
          --s->alive;
          s->gone.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        VESK_LOG_ERROR(kTarget, "no thread for tcp work: {}", e.what());
        return false;
      }
      ++s->alive;
      ++s->started;
      s->queue.push_back(std::move(job));
      return true;
    }
  }
  // Every thread of the pool is busy: this job does not wait behind them.
  return run_on_own_thread(std::move(job));
}

bool run_on_own_thread(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)]() mutable {
      run_jobs_here(job);
      job = nullptr;
      // The crypto library's state of this thread goes after the job and all it holds.
      vesk_base::release_crypto_thread_state();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    VESK_LOG_ERROR(kTarget, "no thread for tcp work: {}", e.what());
    return false;
  }
}

size_t JobPool::threads_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

size_t JobPool::threads_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

struct JobGroup::Share {
  std::mutex mutex;
  std::condition_variable quiet;
  bool closed = false;
  size_t running = 0;
};

namespace {
// The group whose job runs on this thread now, so that a close from inside it does not wait on
// itself.
thread_local const void* t_group = nullptr;
}  // namespace

JobGroup::JobGroup(std::shared_ptr<JobPool> pool) : pool_(std::move(pool)), share_(std::make_shared<Share>()) {}

JobGroup::~JobGroup() { close(); }

bool JobGroup::run(std::function<void()> job, std::function<void()> dropped) {
  {
    std::lock_guard lock(share_->mutex);
    if (share_->closed) {
      dropped();
      return true;
    }
  }
  auto wrapped = [share = share_, job = std::move(job), dropped = std::move(dropped)]() mutable {
    {
      std::lock_guard lock(share->mutex);
      if (share->closed) {
        job = nullptr;
        return dropped();
      }
      ++share->running;
    }
    const void* outer = t_group;
    t_group = share.get();
    job();
    // What the job holds goes while it still counts as running: a close returns after it.
    job = nullptr;
    t_group = outer;
    std::lock_guard lock(share->mutex);
    --share->running;
    share->quiet.notify_all();
  };
  if (pass_on(wrapped)) return true;
  return pool_->run(std::move(wrapped));
}

void JobGroup::close() {
  std::unique_lock lock(share_->mutex);
  share_->closed = true;
  const size_t self = t_group == share_.get() ? 1 : 0;
  share_->quiet.wait(lock, [&] { return share_->running == self; });
}

}  // namespace vesk_wuq::interface_internal
