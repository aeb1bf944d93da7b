// The response encoder: reading it yields the response's exact bytes for a request of the given
// method: status line, length or chunked coding, date, the headers in name order, the body.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/internal/message_writer.h"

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
  // Builds the head and starts the writer with it and the body.
  ZarvyResult<void> build_head();
  bool sends_body() const { return method_ != Method::Head && !bodiless_status(); }
  // 1xx, 204 and 304 answers never carry a body, so they get no length either.
  bool bodiless_status() const {
    return response_.status < 200 || response_.status == 204 || response_.status == 304;
  }

  Response response_;
  Method method_;
  internal::MessageWriter writer_;
};

}  // namespace vesk_async_h1::server
