// The accepting end of one virtual port: the stream manager pushes every stream it pre-accepts
// on the port into a queue of at most `backlog` streams, and the user takes them in order, reads
// the first question and confirms each with an answer. When the last StreamListenerGuard goes,
// the listener stops: queued streams are dropped (and shut down), a waiting taker gets the end.
//
//   VESK_TRY(StreamListenerGuard g, manager.listen(80));
//   g.listener()->next([](std::optional<PreAcceptedStream> s) {
//     if (!s) return;                                   // stopped
//     s->stream.stream()->confirm(answer, [](ZarvyResult<void>) {});
//   });
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_wuq/stream/guard.h"

namespace vesk_wuq {

class StreamManager;

// An incoming stream with its first question (at most 25600 bytes).
struct PreAcceptedStream {
  StreamGuard stream;
  Bytes question;
};

class StreamListener : public std::enable_shared_from_this<StreamListener> {
 public:
  // A backlog of 0 still leaves room for one stream.
  StreamListener(std::weak_ptr<StreamManager> manager, uint16_t vport, uint64_t backlog);

  // "StreamListener {port:p}"
  std::string to_string() const;
  uint16_t vport() const { return vport_; }
  bool is_listening() const;
  // Queues the stream; dropped (logged) when stopped or full.
  void push_stream(PreAcceptedStream stream);
  // `done` gets the next stream in order, or nullopt once stopped; at most one taker waits at a
  // time (a second call while one waits replaces nothing: both are served in order).
  void next(std::function<void(std::optional<PreAcceptedStream>)> done);
  // Stops for good and leaves the manager.
  void stop();
  size_t queued() const;

 private:
  using Taker = std::function<void(std::optional<PreAcceptedStream>)>;
  std::weak_ptr<StreamManager> manager_;
  const uint16_t vport_;
  const size_t backlog_;
  mutable std::mutex mutex_;
  bool listening_ = true;
  std::deque<PreAcceptedStream> queue_;
  std::deque<Taker> takers_;
};

// Owns a listener; the last copy stops it.
class StreamListenerGuard {
 public:
  StreamListenerGuard() = default;
  explicit StreamListenerGuard(std::shared_ptr<StreamListener> listener);
  // "StreamListenerGuard {listener:<listener>}"
  std::string to_string() const;
  const std::shared_ptr<StreamListener>& listener() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk_wuq
