// The client's hold on a stream during and after one exchange. Released without being marked
// reusable, it shuts the stream down, so that its pool closes it instead of lending it out
// with unread bytes of this exchange still on it.
#pragma once

#include <memory>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1::client {

class StreamLease final : public AsyncRead {
 public:
  explicit StreamLease(std::shared_ptr<AsyncStream> s) : stream_(std::move(s)) {}
  ~StreamLease() override {
    if (stream_ && !reusable_) stream_->shutdown();
  }
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return stream_->read(buf); }
  AsyncStream& stream() { return *stream_; }
  // The exchange read its answer to the end and nothing after it.
  void set_reusable() { reusable_ = true; }

 private:
  std::shared_ptr<AsyncStream> stream_;
  bool reusable_ = false;
};

}  // namespace vesk_async_h1::client
