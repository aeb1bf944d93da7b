// The user's handle on one stream: a byte stream in the poll-and-waker shape whose reads return
// the unread first answer before the carrier's bytes, whose operations issued before the
// handshake ends wait for it instead of failing, and whose last copy shuts the stream down both
// ways. The shell's AsyncStream adapts it to asynchronous reads and writes.
//
//   StreamGuard g = StreamGuard::from(stream);
//   Poll<size_t> n = g.poll_read(buf, waker);       // 0: end of stream
//   Poll<size_t> w = g.poll_write(bytes, waker);
#pragma once

#include <memory>
#include <string>

#include "vesk_wuq/stream/container.h"

namespace vesk_wuq {

class StreamGuard {
 public:
  StreamGuard() = default;
  static StreamGuard from(std::shared_ptr<StreamContainer> stream);

  // "StreamGuard {stream:<container>}"
  std::string to_string() const;
  const std::shared_ptr<StreamContainer>& stream() const;
  explicit operator bool() const { return impl_ != nullptr; }

  Poll<size_t> poll_read(MutByteSpan buf, Waker waker) const;
  Poll<size_t> poll_write(ByteSpan buf, Waker waker) const;
  Poll<void> poll_flush(Waker waker) const;
  // The carrier's readable count; NotConnected "not establish" unless Establish.
  Poll<size_t> poll_readable(Waker waker) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk_wuq
