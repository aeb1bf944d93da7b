/*
 * Gives each job its own std::thread, owned by a handle whose destructor blocks until the job
 * returns.
 */
#include "vesk_wuq/interface/thread_executor.h"

#include <system_error>
#include <thread>

namespace vesk_wuq::interface {
namespace {

class ThreadJob final : public vesk_base::Executor::Job {
 public:
  explicit ThreadJob(std::thread t) : thread_(std::move(t)) {}
  ~ThreadJob() override {
    // Nothing here signals the job, so a looping one must be told to end first.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class ThreadExecutor final : public vesk_base::Executor {
 public:
  std::unique_ptr<Job> start(std::function<void()> job) override {
    try {
      return std::make_unique<ThreadJob>(std::thread(std::move(job)));
    } catch (const std::system_error&) {
      // Only the failed thread start becomes null; bad_alloc still propagates.
      return nullptr;
    }
  }
};

}  // namespace

vesk_base::Executor& thread_executor() {
  static ThreadExecutor executor;
  return executor;
}

}  // namespace vesk_wuq::interface
