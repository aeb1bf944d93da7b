// The request encoder: reading it yields the request's exact bytes, head first, then the body
// (as is with a declared length, chunked without one).
//
//   client::Encoder enc(std::move(req));
//   VESK_CO_TRY(uint64_t n, co_await copy_and_flush(enc, *stream));
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/internal/message_writer.h"

namespace vesk_async_h1::client {

class Encoder final : public AsyncRead {
 public:
  explicit Encoder(Request request) : request_(std::move(request)) {}
  // Fails with "Missing hostname" or "Unexpected scheme with no default port" on the first
  // read, when the head cannot be built; nothing has been handed out then.
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  // Before the first read: the whole request as its head and its body bytes when the body is
  // held in memory, for one gather write; nullopt when the body must be read, and reading then
  // yields the whole request as usual. The spans live as long as the encoder.
  ZarvyResult<std::optional<std::array<ByteSpan, 2>>> in_memory_parts();
  // "Encoder { request: ..., state: ... }"
  std::string debug_string() const;

 private:
  // Builds the head and starts the writer with it and the body.
  ZarvyResult<void> build_head();

  Request request_;
  internal::MessageWriter writer_;
};

}  // namespace vesk_async_h1::client
