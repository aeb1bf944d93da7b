// The TCP way's blocking work runs on threads (job_pool.h), and a finished job hands its outcome
// on from its thread, which is free right after. The first job that this hand-over starts takes the
// thread over once the hand-over has returned, instead of a new thread that a loaded machine may
// take milliseconds to schedule: an open followed by its confirm, a connect by its receive loop,
// an accepted first box by its answer, each runs on one thread. The job still starts only once
// its starter has returned, as on a thread of its own; later jobs of the same hand-over get
// threads of their own, so attempts started together still run together. Loops never hand over:
// what a received package starts gets a thread of its own.
//
//   run_jobs_here([&] { first_box(...); hand_over([&] { done(result); }); });   // a job's thread
//   spawn_job([...] { ... });   // inside a hand-over: runs on this thread next, else a new one
#pragma once

#include <functional>
#include <memory>

namespace vesk_wuq::interface_internal {

// Runs `job` on this thread, then whatever its hand-overs passed on, until none is left.
void run_jobs_here(const std::function<void()>& job);

// Calls `done` as the last step of a job run by `run_jobs_here`, letting the first job it starts
// take the thread.
void hand_over(const std::function<void()>& done);

// Takes `job` for this thread when called inside a hand-over that has passed nothing on yet;
// false otherwise (the caller starts a thread).
bool pass_on(std::function<void()> job);

}  // namespace vesk_wuq::interface_internal
