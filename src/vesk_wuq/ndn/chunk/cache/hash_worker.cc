#include "vesk_wuq/ndn/chunk/cache/hash_worker.h"

namespace vesk_wuq::ndn {

ChunkHashWorker::~ChunkHashWorker() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock: a job may own a last handle
  {
    std::lock_guard l(mu_);
    stop_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  thread_.reset();
}

void ChunkHashWorker::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    if (!thread_ && executor_) thread_ = executor_->start([this] { run(); });
    // No thread to be had: the check on completion hashes it all.
    if (!thread_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::function<void(std::function<void()>)> ChunkHashWorker::poster(const std::shared_ptr<ChunkHashWorker>& worker) {
  std::weak_ptr<ChunkHashWorker> weak = worker;
  return [weak](std::function<void()> job) {
    if (auto w = weak.lock()) w->post(std::move(job));
  };
}

void ChunkHashWorker::run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    job = nullptr;  // its handles go outside the lock
    l.lock();
  }
}

}  // namespace vesk_wuq::ndn
