// An in-memory stream for tests: reads hand out scripted pieces in order, then end of data (or
// wait forever, until cancelled or shut down); writes are kept. Shutdown is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1::testing {

class ScriptedStream final : public AsyncStream {
 public:
  explicit ScriptedStream(std::vector<std::string> pieces = {}) : pieces_(pieces.begin(), pieces.end()) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override;
  // Gathers like a socket: one write over all buffers, up to the write limit.
  Task<ZarvyResult<size_t>> write_vectored(std::span<const ByteSpan> bufs) override;
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  // Ends a hanging read, as closing a socket does. Call on the reading task's strand.
  void shutdown() noexcept override;

  void push(std::string piece) { pieces_.push_back(std::move(piece)); }
  // After the pieces, wait until cancelled instead of ending.
  void hang_at_end() { hang_ = true; }
  // Every write takes nothing.
  void write_zero() { write_zero_ = true; }
  // Every write takes at most n bytes.
  void write_limit(size_t n) { write_limit_ = n; }
  const std::string& written() const { return written_; }
  // The number of writes that took bytes.
  size_t writes() const { return writes_; }
  bool shut_down() const { return shut_down_; }
  // Bytes of scripted pieces not yet read.
  size_t unread() const;

 private:
  std::deque<std::string> pieces_;
  std::string written_;
  bool hang_ = false;
  bool write_zero_ = false;
  size_t write_limit_ = SIZE_MAX;
  size_t writes_ = 0;
  std::function<void()> cancel_hang_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace vesk_async_h1::testing
