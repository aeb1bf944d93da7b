// The threads that hash the chunks a stack receives, beside the threads that receive their
// pieces: SHA-256 on one core runs at about the rate a loopback TCP connection delivers bytes,
// so hashed on the receiving thread it halved the rate of every transfer; and one hashing
// thread for the whole stack held several chunks downloaded at once to one core's rate
// together. A chunk's id is one hash over its bytes in order, so each chunk keeps to one lane:
// a fixed few lanes, each a thread, and every cache is given the next lane in turn.
//
//   auto worker = std::make_shared<ChunkHashWorker>(&executor);   // the shell's threads
//   ChunkStreamCache cache = ChunkStreamCache::create(chunk, ChunkHashWorker::poster(worker));
//   ...                                   // decoders hand the hashing of what they stored to it
//   worker.reset();                       // joins; jobs still queued are dropped
//
// A lane's thread (a job of the executor it is given) starts with the lane's first job; without
// an executor, or while it gives none, jobs are dropped. The jobs of one lane run one at a time,
// in the order posted. A job posted through `poster` after the worker is gone is dropped:
// hashing ahead only saves work, the check on completion hashes whatever is left itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk_base/base/executor.h"

namespace vesk_wuq::ndn {

class ChunkHashWorker {
 public:
  // As many chunks as this are hashed at once, each on a thread of its own.
  static constexpr size_t kLanes = 4;

  // `executor` (may be null) outlives the worker.
  explicit ChunkHashWorker(vesk_base::Executor* executor);
  ChunkHashWorker(const ChunkHashWorker&) = delete;
  ChunkHashWorker& operator=(const ChunkHashWorker&) = delete;
  // Waits for the jobs running now, if any; the queued ones are dropped.
  ~ChunkHashWorker();

  // `lane` is taken modulo kLanes.
  void post(size_t lane, std::function<void()> job);
  // A post to the next lane in turn that holds the worker weakly: one per chunk.
  static std::function<void(std::function<void()>)> poster(const std::shared_ptr<ChunkHashWorker>& worker);

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    std::unique_ptr<vesk_base::Executor::Job> thread;
  };
  static void run(Lane& lane);

  vesk_base::Executor* const executor_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> next_lane_{0};
};

}  // namespace vesk_wuq::ndn
