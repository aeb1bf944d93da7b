// Long jobs off the caller's thread, for state machines that must not start threads themselves:
// a pool's workers, a queue that hashes, pages faulted in ahead of a writer. The shell gives
// one (threads today); the code that asks never learns what carries its jobs.
//
//   std::unique_ptr<vesk_base::Executor::Job> job = executor.start([this] { work(); });
//   if (!job) work_inline_later();      // nothing to run it on
//   job.reset();                        // waits for work() to return
#pragma once

#include <functional>
#include <memory>

namespace vesk_base {

class Executor {
 public:
  // A started job. Its destruction waits for the job to return, so what the job uses may go
  // right after it.
  class Job {
   public:
    virtual ~Job() = default;
  };

  virtual ~Executor() = default;
  // Starts `job` at once beside every other job, so it may block or run as long as it likes.
  // Null when nothing can be had to run it: the job is dropped, never run. Thread-safe.
  virtual std::unique_ptr<Job> start(std::function<void()> job) = 0;
};

}  // namespace vesk_base
