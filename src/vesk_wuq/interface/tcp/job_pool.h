// The TCP way's short blocking jobs (an open and its confirm, an accepted connection's first box
// and its answer) run on a few long-lived threads of the process instead of a fresh thread each:
// a fresh thread costs its start-up and, on a busy process, a fresh malloc arena, which a loaded
// machine makes into milliseconds per set-up.
//
// The pool starts its threads lazily, up to a cap; a thread idle for a while ends. A job finds
// an idle thread or a new one below the cap, and beyond the cap gets a thread of its own, so a
// job that blocks long never holds others up. Blocking loops do not belong here. The pool lives
// while a group holds it; the last group to go ends and joins its threads.
//
// A group is one user's share (a stack's TCP IO, a listener): once closed, none of its jobs
// starts, those not started yet get their `dropped` instead, and the close waits for those
// running (except the one it is called from).
//
//   JobGroup jobs;                                   // on the process's pool
//   jobs.run([] { blocking_connect(); }, [] { report("closed"); });
//   jobs.close();                                    // nothing of it runs after this
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk_wuq::interface_internal {

class JobPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 8;
  static constexpr std::chrono::milliseconds kDefaultIdleEnd{30000};

  // The pool of the calling thread's network namespace (one per namespace: a thread and the
  // sockets it makes are in its creator's), made on first use, shared while any group holds it.
  static std::shared_ptr<JobPool> shared();

  JobPool(size_t max_threads, std::chrono::milliseconds idle_end);
  // Ends the idle threads and joins every thread of the pool, waiting for the jobs they run.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs `job` on a thread of the pool, or beyond the cap on a detached thread of its own; a job
  // may hand over (hand_over.h) to its follow-up. False when the system refused a thread.
  bool run(std::function<void()> job);

  // Threads the pool has started since it was made (beyond-cap threads not counted) and those
  // alive now.
  size_t threads_started() const;
  size_t threads_alive() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `job` on a detached thread of its own (as a job: it may hand over); false when the system
// refused a thread.
bool run_on_own_thread(std::function<void()> job);

class JobGroup {
 public:
  explicit JobGroup(std::shared_ptr<JobPool> pool = JobPool::shared());
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // Runs `job` unless the group has closed; `dropped` runs instead when the close comes first
  // (on the closing thread if the group is closed already, else where the job would have run).
  // Inside a hand-over the job takes the finished job's thread. False when no thread could be
  // had: neither runs, the caller reports it.
  bool run(std::function<void()> job, std::function<void()> dropped);

  // After this no job of the group starts; those running elsewhere have ended.
  void close();

 private:
  struct Share;
  std::shared_ptr<JobPool> pool_;
  std::shared_ptr<Share> share_;
};

}  // namespace vesk_wuq::interface_internal
