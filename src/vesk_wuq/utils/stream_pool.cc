#include "vesk_wuq/utils/stream_pool.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::utils::stream_pool";

uint64_t micros(Duration d) { return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); }

void shutdown_both(const StreamGuard& g) { (void)g.stream()->shutdown(ShutdownHow::Both); }

}  // namespace

std::string StreamPoolConfig::to_string() const {
  return fmt::format("StreamPoolConfig {{ capacity: {}, backlog: {}, atomic_interval: {}us, timeout: {}us }}", capacity,
                     backlog, micros(atomic_interval), micros(timeout));
}

// ---- the pooled stream ----------------------------------------------------------------------

struct PooledStream::Impl {
  ~Impl() {
    if (auto c = connector.lock()) c->recycle(std::move(stream), shut_down.load());
    if (auto l = listener.lock()) l->recycle(std::move(stream), shut_down.load());
  }
  std::weak_ptr<StreamPoolConnector> connector;
  std::weak_ptr<StreamPoolListener> listener;
  StreamGuard stream;
  std::atomic<bool> shut_down{false};
};

const StreamGuard& PooledStream::guard() const { return impl_->stream; }

ZarvyResult<void> PooledStream::shutdown(ShutdownHow how) const {
  impl_->shut_down = true;
  return impl_->stream.stream()->shutdown(how);
}

// ---- connecting side ------------------------------------------------------------------------

StreamPoolConnector::StreamPoolConnector(std::weak_ptr<StreamStack> stack, DeviceId remote, uint16_t port,
                                         size_t capacity, Duration timeout)
    : stack_(std::move(stack)),
      clock_(vesk_base::clock_of(stack_.lock())),
      remote_(std::move(remote)),
      port_(port),
      capacity_(capacity),
      timeout_(timeout) {
  auto s = stack_.lock();
  display_ = fmt::format("StreamPoolConnector {{local:{} remote:{} port:{}}}",
                         s ? s->local_id().to_string() : std::string(), remote_.to_string(), port_);
}

uint64_t StreamPoolConnector::now() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

size_t StreamPoolConnector::idle() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

PooledStream StreamPoolConnector::wrap_stream(StreamGuard stream) {
  PooledStream p;
  p.impl_ = std::make_shared<PooledStream::Impl>();
  p.impl_->connector = weak_from_this();
  p.impl_->stream = std::move(stream);
  return p;
}

void StreamPoolConnector::connect(std::function<void(ZarvyResult<PooledStream>)> done) {
  std::vector<StreamGuard> stale;
  std::optional<StreamGuard> reused;
  {
    std::lock_guard lock(mu_);
    // Only an established stream is handed out; the others are closed on the way.
    while (!queue_.empty() && !reused) {
      StreamGuard g = std::move(queue_.front().stream);
      queue_.pop_front();
      if (g.stream()->state().is_establish())
        reused = std::move(g);
      else
        stale.push_back(std::move(g));
    }
  }
  for (auto& g : stale) shutdown_both(g);
  if (reused) {
    VESK_LOG_DEBUG(kTarget, "{} connect return reused stream {}", display_, reused->to_string());
    return done(wrap_stream(std::move(*reused)));
  }
  VESK_LOG_DEBUG(kTarget, "{} will connect new stream", display_);
  auto s = stack_.lock();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  auto self = shared_from_this();
  s->device_of(remote_, [self, done = std::move(done)](std::optional<Device> device) mutable {
    auto st = self->stack_.lock();
    if (!device || !st) {
      ZarvyError e(ZarvyErrorCode::NotFound, "device desc not cached");
      VESK_LOG_WARN(kTarget, "{} connect failed for {}", self->display_, e.to_string());
      return done(e);
    }
    BuildTunnelParams params{device->desc, std::nullopt, *device};
    st->stream_manager().connect(self->port_, {}, params, [self, done = std::move(done)](
                                                              ZarvyResult<std::shared_ptr<StreamContainer>> r) {
      if (!r) {
        VESK_LOG_WARN(kTarget, "{} connect new stream failed for {}", self->display_, r.error().to_string());
        return done(r.error());
      }
      auto guard = StreamGuard::from(*r);
      VESK_LOG_INFO(kTarget, "{} return newly connected stream {}", self->display_, guard.to_string());
      done(self->wrap_stream(std::move(guard)));
    });
  });
}

void StreamPoolConnector::recycle(StreamGuard stream, bool shut_down) {
  VESK_LOG_DEBUG(kTarget, "{} will recycle stream {}", display_, stream.to_string());
  if (shut_down) {
    check_tunnel();
    VESK_LOG_INFO(kTarget, "{} drop stream {} for shutdown", display_, stream.to_string());
    return;
  }
  if (!stream.stream()->state().is_establish()) {
    check_tunnel();
    VESK_LOG_WARN(kTarget, "{} drop stream {} for not establish", display_, stream.to_string());
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back({std::move(stream), now()});
      lock.unlock();
      if (on_queued_) on_queued_();
      return;
    }
  }
  VESK_LOG_WARN(kTarget, "{} drop stream {} for full", display_, stream.to_string());
}

void StreamPoolConnector::check_tunnel() {
  auto s = stack_.lock();
  if (!s) return;
  TunnelGuard tunnel = s->container_of(remote_);
  if (!tunnel) return;
  const TunnelState ts = (*tunnel)->state();
  if (!ts.is_active() && !ts.is_dead()) return;
  std::vector<StreamGuard> removed;
  {
    std::lock_guard lock(mu_);
    std::deque<Entry> kept;
    for (auto& e : queue_) {
      const StreamState st = e.stream.stream()->state();
      if (ts.is_active() && st.is_establish() && st.remote_timestamp() > ts.remote_timestamp())
        kept.push_back(std::move(e));
      else
        removed.push_back(std::move(e.stream));
    }
    queue_.swap(kept);
  }
  for (auto& g : removed) shutdown_both(g);
}

void StreamPoolConnector::on_time_escape(uint64_t now) {
  std::vector<StreamGuard> removed;
  {
    std::lock_guard lock(mu_);
    std::deque<Entry> kept;
    for (auto& e : queue_) {
      const bool fresh = e.since >= now || now - e.since <= micros(timeout_);
      if (fresh && e.stream.stream()->state().is_establish())
        kept.push_back(std::move(e));
      else
        removed.push_back(std::move(e.stream));
    }
    queue_.swap(kept);
  }
  for (auto& g : removed) {
    VESK_LOG_INFO(kTarget, "{} shutdown stream {} for pool timeout", display_, g.to_string());
    shutdown_both(g);
  }
}

// ---- listening side -------------------------------------------------------------------------

StreamPoolListener::StreamPoolListener(StreamListenerGuard listener, size_t backlog, vesk_base::AlarmFactory&)
    : listener_(std::move(listener)), backlog_(backlog == 0 ? 1 : backlog) {}

std::string StreamPoolListener::to_string() const {
  return fmt::format("StreamPoolListener {{listener:{}}}", listener_.to_string());
}

size_t StreamPoolListener::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void StreamPoolListener::start() {
  VESK_LOG_INFO(kTarget, "{} listen", to_string());
  take_next();
}

void StreamPoolListener::take_next() {
  std::weak_ptr<StreamPoolListener> weak = weak_from_this();
  listener_.listener()->next([weak](std::optional<PreAcceptedStream> s) {
    auto self = weak.lock();
    if (!self) return;
    if (!s) {
      VESK_LOG_ERROR(kTarget, "{} stop listen for {}", self->to_string(), "listener stopped");
      return;
    }
    VESK_LOG_INFO(kTarget, "{} accept stream {}", self->to_string(), s->stream.to_string());
    auto guard = s->stream;
    guard.stream()->confirm({}, [weak, guard](ZarvyResult<void> r) {
      auto me = weak.lock();
      if (!me) return;
      if (!r) {
        VESK_LOG_ERROR(kTarget, "{} confirm stream {} failed for {}", me->to_string(), guard.to_string(),
                       r.error().to_string());
        return;
      }
      VESK_LOG_DEBUG(kTarget, "{} confirm stream {}", me->to_string(), guard.to_string());
      me->push(guard);
    });
    self->take_next();
  });
}

void StreamPoolListener::push(StreamGuard stream) {
  std::function<void(PooledStream)> taker;
  {
    std::lock_guard lock(mu_);
    if (!takers_.empty()) {
      taker = std::move(takers_.front());
      takers_.pop_front();
    } else if (queue_.size() < backlog_) {
      queue_.push_back(std::move(stream));
      return;
    } else {
      return;  // full: the stream is dropped, and closed by its guard
    }
  }
  PooledStream p;
  p.impl_ = std::make_shared<PooledStream::Impl>();
  p.impl_->listener = weak_from_this();
  p.impl_->stream = std::move(stream);
  taker(std::move(p));
}

void StreamPoolListener::next(std::function<void(PooledStream)> done) {
  std::optional<StreamGuard> ready;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      takers_.push_back(std::move(done));
      return;
    }
    ready = std::move(queue_.front());
    queue_.pop_front();
  }
  PooledStream p;
  p.impl_ = std::make_shared<PooledStream::Impl>();
  p.impl_->listener = weak_from_this();
  p.impl_->stream = std::move(*ready);
  done(std::move(p));
}

// Waits until a given-back stream is readable: the remote's next request, or its close. The
// listener holds it until then.
struct StreamPoolListener::RecycleWait : std::enable_shared_from_this<RecycleWait> {
  std::weak_ptr<StreamPoolListener> listener;
  StreamGuard stream;
  bool done = false;
  std::mutex mu;

  void poll() {
    std::unique_lock lock(mu);
    if (done) return;
    auto self = listener.lock();
    if (!self) return;
    std::weak_ptr<RecycleWait> weak = weak_from_this();
    auto r = stream.poll_readable([weak] {
      if (auto w = weak.lock()) w->poll();
    });
    if (!r) return;
    done = true;
    StreamGuard s = std::move(stream);
    lock.unlock();
    auto hold = shared_from_this();  // the listener's hold goes now; this one ends the call
    self->forget(this);
    if (!*r) {
      VESK_LOG_WARN(kTarget, "{} drop stream {} for {}", self->to_string(), s.to_string(), r->error().to_string());
    } else if (**r == 0) {
      VESK_LOG_DEBUG(kTarget, "{} drop stream {} for remote closed", self->to_string(), s.to_string());
    } else {
      VESK_LOG_DEBUG(kTarget, "{} return resued stream {}", self->to_string(), s.to_string());
      self->requeue(std::move(s));
    }
  }
};

void StreamPoolListener::recycle(StreamGuard stream, bool shut_down) {
  if (shut_down) return;
  VESK_LOG_DEBUG(kTarget, "{} recyle stream {}", to_string(), stream.to_string());
  auto wait = std::make_shared<RecycleWait>();
  wait->listener = weak_from_this();
  wait->stream = std::move(stream);
  {
    std::lock_guard lock(mu_);
    recycling_.emplace(wait.get(), wait);
  }
  wait->poll();
}

void StreamPoolListener::forget(const RecycleWait* wait) {
  std::shared_ptr<RecycleWait> gone;  // released after the lock: it may be the wait's last hold
  std::lock_guard lock(mu_);
  if (auto it = recycling_.find(wait); it != recycling_.end()) {
    gone = std::move(it->second);
    recycling_.erase(it);
  }
}

// ---- the pool -------------------------------------------------------------------------------

ZarvyResult<std::shared_ptr<StreamPool>> StreamPool::create(std::weak_ptr<StreamStack> stack, uint16_t port,
                                                            StreamPoolConfig config) {
  VESK_LOG_INFO(kTarget, "create stream pool on port {} config {}", port, config.to_string());
  auto s = stack.lock();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  VESK_TRY(StreamListenerGuard guard, s->stream_manager().listen(port));
  auto listener = std::make_shared<StreamPoolListener>(std::move(guard), config.backlog, s->alarms());
  listener->start();
  auto pool = std::make_shared<StreamPool>(stack, port, config, std::move(listener));
  pool->arm_timer();
  return pool;
}

StreamPool::StreamPool(std::weak_ptr<StreamStack> stack, uint16_t port, StreamPoolConfig config,
                       std::shared_ptr<StreamPoolListener> listener)
    : stack_(std::move(stack)), port_(port), config_(config), listener_(std::move(listener)) {
  auto s = stack_.lock();
  display_ = fmt::format("StreamPool {{local:{} port:{}}}", s ? s->local_id().to_string() : std::string(), port_);
}

StreamPool::~StreamPool() = default;

void StreamPool::arm_timer() {
  auto s = stack_.lock();
  if (!s) return;
  std::weak_ptr<StreamPool> weak = weak_from_this();
  timer_.attach(s->alarms().create_alarm([weak] {
    if (auto self = weak.lock()) self->on_timer();
  }), s->alarms().clock());
  timer_.start(s->alarms().clock().now() + config_.atomic_interval);
}

void StreamPool::on_timer() {
  auto st = stack_.lock();
  if (!st) return;
  on_time_escape(vesk_base::system_time_to_zarvy_time(st->alarms().clock().system_now()));
  timer_.after_pass([this] {
    std::lock_guard map_lock(mu_);
    for (auto& [k, c] : connectors_) {
      if (c->idle() > 0) return true;
    }
    return false;
  });
}

void StreamPool::wake_timer() {
  if (stack_.lock()) timer_.wake();
}

bool StreamPool::timer_armed() const { return timer_.armed(); }

std::shared_ptr<StreamPoolConnector> StreamPool::connector_of(const DeviceId& remote) const {
  std::lock_guard lock(mu_);
  auto it = connectors_.find(remote.to_string());
  return it == connectors_.end() ? nullptr : it->second;
}

void StreamPool::connect(const DeviceId& remote, std::function<void(ZarvyResult<PooledStream>)> done) {
  VESK_LOG_DEBUG(kTarget, "{} will connect to {}", display_, remote.to_string());
  std::shared_ptr<StreamPoolConnector> c;
  {
    std::lock_guard lock(mu_);
    auto& slot = connectors_[remote.to_string()];
    if (!slot) {
      slot = std::make_shared<StreamPoolConnector>(stack_, remote, port_, config_.capacity, config_.timeout);
      std::weak_ptr<StreamPool> weak = weak_from_this();
      slot->set_on_queued([weak] {
        if (auto self = weak.lock()) self->wake_timer();
      });
    }
    c = slot;
  }
  c->connect(std::move(done));
}

void StreamPool::on_time_escape(uint64_t now) {
  std::vector<std::shared_ptr<StreamPoolConnector>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : connectors_) all.push_back(c);
  }
  for (auto& c : all) c->on_time_escape(now);
}

}  // namespace vesk_wuq
