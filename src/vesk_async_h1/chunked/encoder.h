// Frames a body of unknown length in the chunked transfer coding, one chunk per read, framed in
// place in the caller's buffer; ends with the last chunk "0\r\n\r\n" and no trailers.
#pragma once

#include <memory>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1 {

class ChunkedEncoder final : public AsyncRead {
 public:
  explicit ChunkedEncoder(std::unique_ptr<AsyncRead> body) : reader_(std::move(body)) {}
  // `buf` must hold at least 6 bytes.
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;

 private:
  std::unique_ptr<AsyncRead> reader_;
  bool done_ = false;
};

}  // namespace vesk_async_h1
