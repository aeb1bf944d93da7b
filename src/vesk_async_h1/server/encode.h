// The response encoder: reading it yields the response's exact bytes for a request of the given
// method: status line, length or chunked coding, date, the headers in name order, the body.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/http/message.h"

namespace vesk_async_h1::server {

class Encoder final : public AsyncRead {
 public:
  Encoder(Response response, Method method) : response_(std::move(response)), method_(method) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  // Before the first read: the whole answer as its head and its body bytes when the body is
  // held in memory (or not sent), for one gather write; nullopt when the body must be read,
  // and reading then yields the whole answer as usual. The spans live as long as the encoder.
  ZarvyResult<std::optional<std::array<ByteSpan, 2>>> in_memory_parts();

 private:
  enum class State : uint8_t { Start, Head, Body, End };
  ZarvyResult<void> build_head();
  // 1xx, 204 and 304 answers never carry a body, so they get no length either.
  bool bodiless_status() const {
    return response_.status < 200 || response_.status == 204 || response_.status == 304;
  }

  Response response_;
  Method method_;
  State state_ = State::Start;
  std::string head_;
  size_t head_pos_ = 0;
  std::unique_ptr<AsyncRead> body_;
};

}  // namespace vesk_async_h1::server
