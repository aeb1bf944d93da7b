// A reader that yields exactly `len` bytes from a buffered reader and then ends. A source that
// ends before that fails with UnexpectedEof instead of passing a short body off as whole.
#pragma once

#include <memory>

#include "vesk_async_h1/io/buf_reader.h"

namespace vesk_async_h1 {

class LimitedReader final : public AsyncRead {
 public:
  LimitedReader(std::shared_ptr<BufReader> reader, uint64_t len) : reader_(std::move(reader)), remaining_(len) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  uint64_t remaining() const { return remaining_; }
  BufReader& reader() { return *reader_; }

 private:
  std::shared_ptr<BufReader> reader_;
  uint64_t remaining_;
};

}  // namespace vesk_async_h1
