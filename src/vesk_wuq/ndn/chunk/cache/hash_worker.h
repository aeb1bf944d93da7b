// The thread that hashes the chunks a stack receives, beside the threads that receive their
// pieces: SHA-256 on one core runs at about the rate a loopback TCP connection delivers bytes,
// so hashed on the receiving thread it halved the rate of every transfer.
//
//   auto worker = std::make_shared<ChunkHashWorker>(&executor);   // the shell's threads
//   ChunkStreamCache cache = ChunkStreamCache::create(chunk, ChunkHashWorker::poster(worker));
//   ...                                   // decoders hand the hashing of what they stored to it
//   worker.reset();                       // joins; jobs still queued are dropped
//
// The thread (a job of the executor it is given) starts with the first job; without an
// executor, or while it gives none, jobs are dropped. Jobs run one at a time, in the order
// posted. A job posted through `poster` after the worker is gone is dropped: hashing ahead only
// saves work, the check on completion hashes whatever is left itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "vesk_base/base/executor.h"

namespace vesk_wuq::ndn {

class ChunkHashWorker {
 public:
  // `executor` (may be null) outlives the worker.
  explicit ChunkHashWorker(vesk_base::Executor* executor) : executor_(executor) {}
  ChunkHashWorker(const ChunkHashWorker&) = delete;
  ChunkHashWorker& operator=(const ChunkHashWorker&) = delete;
  // Waits for the job running now, if any; the queued ones are dropped.
  ~ChunkHashWorker();

  void post(std::function<void()> job);
  // A post that holds the worker weakly.
  static std::function<void(std::function<void()>)> poster(const std::shared_ptr<ChunkHashWorker>& worker);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  vesk_base::Executor* const executor_;
  bool stop_ = false;
  std::unique_ptr<vesk_base::Executor::Job> thread_;
};

}  // namespace vesk_wuq::ndn
