// The abort flag of one remote restore task: set once by the abort, never cleared, read by
// the blocking jobs of the task (the unpack at each entry and block, the file writes of the
// downloads) so that none goes on writing after the task was aborted.
//
//   TaskAbortHandler abort;                    // copies share the flag
//   VESK_TRY(abort.check_aborted());           // Aborted "task already been aborted!" once set
//   abort.abort();
//
// BlockingJobs counts a task's jobs on the blocking pool, so that an abort, whose task is
// cancelled while such a job runs on, can wait for the last one to end before it removes the
// work area:
//
//   BlockingJobs jobs;
//   VESK_CO_TRY(co_await jobs.run([&] { return write_block(); }));
//   co_await jobs.wait_idle();                 // in the abort
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

class TaskAbortHandler {
 public:
  TaskAbortHandler() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void abort() const { flag_->store(true); }
  bool is_aborted() const { return flag_->load(); }
  // Success while clear; once set, Aborted, logged at warning level.
  vesk_base::ZarvyResult<void> check_aborted() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class BlockingJobs {
 public:
  BlockingJobs() : running_(std::make_shared<std::atomic<int>>(0)) {}

  // spawn_blocking(f), counted from before it is posted until f has returned on the pool.
  template <class F>
  auto run(F f) const -> vesk_runtime::Task<std::invoke_result_t<F&>> {
    running_->fetch_add(1);
    // Released when the job's last copy is gone: after it ran on the pool, or with the task's
    // frame when the task was cancelled before the job was posted.
    std::shared_ptr<void> token(nullptr, [running = running_](void*) { running->fetch_sub(1); });
    auto job = [f = std::move(f), token = std::move(token)]() mutable { return f(); };
    co_return co_await vesk_runtime::spawn_blocking(std::move(job));
  }

  int running() const { return running_->load(); }
  // Returns once no counted job runs; checks every 10 ms.
  vesk_runtime::Task<void> wait_idle() const;

 private:
  std::shared_ptr<std::atomic<int>> running_;
};

}  // namespace vesk_backup
