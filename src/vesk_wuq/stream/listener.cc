#include "vesk_wuq/stream/listener.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/manager.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::listener";

}  // namespace

StreamListener::StreamListener(std::weak_ptr<StreamManager> manager, uint16_t vport, uint64_t backlog)
    : manager_(std::move(manager)), vport_(vport), backlog_(backlog == 0 ? 1 : static_cast<size_t>(backlog)) {}

std::string StreamListener::to_string() const { return fmt::format("StreamListener {{port:{}}}", vport_); }

bool StreamListener::is_listening() const {
  std::lock_guard lock(mutex_);
  return listening_;
}

size_t StreamListener::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void StreamListener::push_stream(PreAcceptedStream stream) {
  Taker taker;
  {
    std::lock_guard lock(mutex_);
    if (!listening_) {
      VESK_LOG_DEBUG(kTarget, "{} not listening", to_string());
    } else if (!takers_.empty()) {
      VESK_LOG_DEBUG(kTarget, "{} push new pre accepted stream", to_string());
      taker = std::move(takers_.front());
      takers_.pop_front();
    } else if (queue_.size() >= backlog_) {
      VESK_LOG_DEBUG(kTarget, "{} backlog full", to_string());
    } else {
      VESK_LOG_DEBUG(kTarget, "{} push new pre accepted stream", to_string());
      queue_.push_back(std::move(stream));
      return;
    }
  }
  // Handed over, or dropped (its guard shuts it down), away from the lock.
  if (taker) taker(std::move(stream));
}

void StreamListener::next(std::function<void(std::optional<PreAcceptedStream>)> done) {
  std::optional<PreAcceptedStream> ready;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      ready = std::move(queue_.front());
      queue_.pop_front();
    } else if (listening_) {
      takers_.push_back(std::move(done));
      return;
    }
  }
  done(std::move(ready));
}

void StreamListener::stop() {
  std::deque<PreAcceptedStream> dropped;
  std::deque<Taker> takers;
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
    dropped.swap(queue_);
    takers.swap(takers_);
  }
  if (auto m = manager_.lock()) m->remove_acceptor(*this);
  dropped.clear();
  for (auto& t : takers) t(std::nullopt);
}

struct StreamListenerGuard::Impl {
  explicit Impl(std::shared_ptr<StreamListener> l) : listener(std::move(l)) {}
  ~Impl() {
    VESK_LOG_DEBUG(kTarget, "stream listener guard droped and will stop: port={}", listener->vport());
    listener->stop();
  }
  std::shared_ptr<StreamListener> listener;
};

StreamListenerGuard::StreamListenerGuard(std::shared_ptr<StreamListener> listener)
    : impl_(std::make_shared<Impl>(std::move(listener))) {}

std::string StreamListenerGuard::to_string() const {
  return fmt::format("StreamListenerGuard {{listener:{}}}", impl_->listener->to_string());
}

const std::shared_ptr<StreamListener>& StreamListenerGuard::listener() const { return impl_->listener; }

}  // namespace vesk_wuq
