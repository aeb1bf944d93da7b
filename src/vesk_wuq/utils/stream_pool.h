// Streams to other devices kept open on one virtual port and handed out again, so a request and
// answer protocol need not open a stream per request. Per remote device a connector keeps a
// queue of idle streams (at most `capacity`, oldest reused first, closed after `timeout` idle);
// the listening side accepts streams on the port, confirms them with an empty answer, and takes
// them back while their remote keeps them. Dropping a PooledStream gives it back, unless it was
// shut down or is no longer established. The pool's timer steps every `atomic_interval` only
// while idle streams wait in a queue.
//
//   VESK_TRY(auto pool, StreamPool::create(stack, 80, {10, 10, 5s, 60s}));
//   pool->connect(remote_id, [](ZarvyResult<PooledStream> s) { ... use s->guard() ... });
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/types/grid.h"

namespace vesk_wuq {

struct StreamPoolConfig {
  size_t capacity = 10;
  size_t backlog = 10;
  Duration atomic_interval = std::chrono::seconds(5);
  Duration timeout = std::chrono::seconds(60);
  std::string to_string() const;
};

class StreamPoolConnector;
class StreamPoolListener;

// A stream out of the pool; its last copy gives it back.
class PooledStream {
 public:
  PooledStream() = default;
  const StreamGuard& guard() const;
  explicit operator bool() const { return impl_ != nullptr; }
  Poll<size_t> poll_read(MutByteSpan buf, Waker w) const { return guard().poll_read(buf, std::move(w)); }
  Poll<size_t> poll_write(ByteSpan buf, Waker w) const { return guard().poll_write(buf, std::move(w)); }
  Poll<void> poll_flush(Waker w) const { return guard().poll_flush(std::move(w)); }
  // Marks the stream shut down (it is not given back) and shuts it down.
  ZarvyResult<void> shutdown(ShutdownHow how) const;

 private:
  friend class StreamPoolConnector;
  friend class StreamPoolListener;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class StreamPoolConnector : public std::enable_shared_from_this<StreamPoolConnector> {
 public:
  StreamPoolConnector(std::weak_ptr<StreamStack> stack, DeviceId remote, uint16_t port, size_t capacity,
                      Duration timeout);
  std::string to_string() const { return display_; }
  // An idle established stream, or a new one. NotFound "device desc not cached" when the
  // remote's device is unknown.
  void connect(std::function<void(ZarvyResult<PooledStream>)> done);
  PooledStream wrap_stream(StreamGuard stream);
  void recycle(StreamGuard stream, bool shut_down);
  // Drops idle streams older than the tunnel's current life, or all of them once it is Dead.
  void check_tunnel();
  // Shuts down the idle streams not established or idle longer than the time-out.
  void on_time_escape(uint64_t now);
  size_t idle() const;
  // Runs after a stream joined the idle queue (the pool's timer step has work again).
  void set_on_queued(std::function<void()> f) { on_queued_ = std::move(f); }

 private:
  struct Entry {
    StreamGuard stream;
    uint64_t since = 0;
  };
  uint64_t now() const;
  std::weak_ptr<StreamStack> stack_;
  const vesk_base::Clock& clock_;  // the stack's, also once it is gone
  const DeviceId remote_;
  const uint16_t port_;
  const size_t capacity_;
  const Duration timeout_;
  std::string display_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  std::function<void()> on_queued_;
};

class StreamPoolListener : public std::enable_shared_from_this<StreamPoolListener> {
 public:
  StreamPoolListener(StreamListenerGuard listener, size_t backlog, vesk_base::AlarmFactory& alarms);
  std::string to_string() const;
  void start();
  // The next accepted stream, in order.
  void next(std::function<void(PooledStream)> done);
  void recycle(StreamGuard stream, bool shut_down);
  size_t queued() const;
  // Back into the queue without waiting; dropped when full.
  void requeue(StreamGuard stream) { push(std::move(stream)); }

 private:
  struct RecycleWait;
  void take_next();
  void push(StreamGuard stream);
  void forget(const RecycleWait* wait);
  StreamListenerGuard listener_;
  const size_t backlog_;
  mutable std::mutex mu_;
  std::deque<StreamGuard> queue_;
  std::deque<std::function<void(PooledStream)>> takers_;
  // The given-back streams waiting for their remote's next request: held here, so that they go
  // with the listener rather than keep themselves (and their stacks) alive when none comes.
  std::map<const RecycleWait*, std::shared_ptr<RecycleWait>> recycling_;
};

class StreamPool : public std::enable_shared_from_this<StreamPool> {
 public:
  // Listens on `port`; the listener's failure is returned unchanged.
  static ZarvyResult<std::shared_ptr<StreamPool>> create(std::weak_ptr<StreamStack> stack, uint16_t port,
                                                         StreamPoolConfig config);
  StreamPool(std::weak_ptr<StreamStack> stack, uint16_t port, StreamPoolConfig config,
             std::shared_ptr<StreamPoolListener> listener);
  ~StreamPool();

  std::string to_string() const { return display_; }
  uint16_t port() const { return port_; }
  const StreamPoolConfig& config() const { return config_; }
  const std::shared_ptr<StreamPoolListener>& listener() const { return listener_; }
  void connect(const DeviceId& remote, std::function<void(ZarvyResult<PooledStream>)> done);
  void on_time_escape(uint64_t now);
  // The connector of `remote`, if one was made.
  std::shared_ptr<StreamPoolConnector> connector_of(const DeviceId& remote) const;
  // Whether a timer step is armed (or running).
  bool timer_armed() const;

 private:
  void arm_timer();
  // The timer step: every `atomic_interval` while a connector holds idle streams, else none.
  void on_timer();
  // Arms the next step of the grid if none is armed.
  void wake_timer();
  std::weak_ptr<StreamStack> stack_;
  const uint16_t port_;
  const StreamPoolConfig config_;
  std::shared_ptr<StreamPoolListener> listener_;
  std::string display_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamPoolConnector>> connectors_;
  // A step each atomic interval while idle streams wait.
  GridAlarm timer_{config_.atomic_interval};
};

}  // namespace vesk_wuq
