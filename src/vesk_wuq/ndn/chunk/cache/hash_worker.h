// The thread that hashes the chunks a stack receives, beside the threads that receive their
// pieces: SHA-256 on one core runs at about the rate a loopback TCP connection delivers bytes,
// so hashed on the receiving thread it halved the rate of every transfer.
//
//   auto worker = std::make_shared<ChunkHashWorker>();
//   ChunkStreamCache cache = ChunkStreamCache::create(chunk, ChunkHashWorker::poster(worker));
//   ...                                   // decoders hand the hashing of what they stored to it
//   worker.reset();                       // joins; jobs still queued are dropped
//
// The thread starts with the first job. Jobs run one at a time, in the order posted. A job
// posted through `poster` after the worker is gone is dropped: hashing ahead only saves work,
// the check on completion hashes whatever is left itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk_wuq::ndn {

class ChunkHashWorker {
 public:
  ChunkHashWorker() = default;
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
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vesk_wuq::ndn
