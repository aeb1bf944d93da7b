// The writing machine shared by the request and response encoders. Given a built head, it hands
// out the head and then the body as the message frames it: as is with a declared length, in the
// chunked coding without one, nothing when no body is sent. A body held in memory is written
// without I/O through `write`; one read from elsewhere goes through `read`.
//
//   MessageWriter w;
//   w.start(std::move(head), std::move(body), /*send_body=*/true);
//   size_t n = w.write(buf);   // 0 at the end, or in state Source: then co_await w.read(buf)
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/http/message.h"

namespace vesk_async_h1::internal {

class MessageWriter {
 public:
  enum class State : uint8_t { Start, Head, Memory, Source, End };

  MessageWriter() = default;
  // Gives the head's storage to the next message of this thread.
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // An empty text to build a head in: the storage of a head written before on this thread,
  // or new room for a usual head.
  static std::string head_text();

  // The head is built; `body` follows it unless `send_body` is false.
  void start(std::string head, Body body, bool send_body);
  State state() const { return state_; }
  // Copies the next bytes that need no read of a body source into `buf`; gives 0 at the end,
  // and in state Source, where the rest comes through `read`.
  size_t write(MutByteSpan buf);
  // Right after start: the whole message as its head and its body bytes, when the body is held
  // in memory with a declared length or is not sent, for one gather write; nothing is handed out
  // afterwards. nullopt otherwise, and the writer is unchanged. The spans live as long as the
  // writer.
  std::optional<std::array<ByteSpan, 2>> parts();
  // The next bytes of the message, reading the body source where needed; 0 at the end.
  Task<ZarvyResult<size_t>> read(MutByteSpan buf);

 private:
  State state_ = State::Start;
  std::string head_;
  size_t head_pos_ = 0;
  ByteSpan memory_;  // state Memory: the body bytes not yet handed out, owned by body_
  Body body_;
  std::unique_ptr<AsyncRead> source_;  // state Source: the body as framed on the wire
};

}  // namespace vesk_async_h1::internal
