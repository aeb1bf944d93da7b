/*
 * Runs posted jobs on a fixed set of queues, each drained by one thread. A poster picks its lane
 * once, post queues under that lane's mutex, and run takes jobs out until the destructor sets
 * stop.
 */
#include "vesk_wuq/ndn/chunk/cache/hash_worker.h"

namespace vesk_wuq::ndn {

ChunkHashWorker::ChunkHashWorker(vesk_base::Executor* executor) : executor_(executor) {
  for (size_t i = 0; i < kLanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

ChunkHashWorker::~ChunkHashWorker() {
  for (auto& lane : lanes_) {
    std::deque<std::function<void()>> dropped;  // destroyed after the lock: a job may own a last handle
    {
      std::lock_guard l(lane->mu);
      lane->stop = true;
      dropped.swap(lane->jobs);
    }
    lane->cv.notify_all();
  }
  // All lanes were told to stop first, so their running jobs finish side by side.
  for (auto& lane : lanes_) lane->thread.reset();
}

void ChunkHashWorker::post(size_t lane_index, std::function<void()> job) {
  Lane& lane = *lanes_[lane_index % kLanes];
  {
    std::lock_guard l(lane.mu);
    if (lane.stop) return;
    // Under the lock, so concurrent posts cannot start two threads for one lane.
    if (!lane.thread && executor_) lane.thread = executor_->start([&lane] { run(lane); });
    // No thread to be had: the check on completion hashes it all.
    if (!lane.thread) return;
    lane.jobs.push_back(std::move(job));
  }
  lane.cv.notify_one();
}

std::function<void(std::function<void()>)> ChunkHashWorker::poster(const std::shared_ptr<ChunkHashWorker>& worker) {
  std::weak_ptr<ChunkHashWorker> weak = worker;
  // Fixed per poster, which keeps its jobs in order; the fifth poster gets 4, and post maps that
  // to lane 0.
  const size_t lane = worker ? worker->next_lane_.fetch_add(1, std::memory_order_relaxed) : 0;
  return [weak, lane](std::function<void()> job) {
    if (auto w = weak.lock()) w->post(lane, std::move(job));
  };
}

void ChunkHashWorker::run(Lane& lane) {
  std::unique_lock l(lane.mu);
  for (;;) {
    lane.cv.wait(l, [&] { return lane.stop || !lane.jobs.empty(); });
    // Tested before the queue, so stopping wins over waiting jobs.
    if (lane.stop) return;
    std::function<void()> job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    l.unlock();
    job();
    job = nullptr;  // its handles go outside the lock
    l.lock();
  }
}

}  // namespace vesk_wuq::ndn
