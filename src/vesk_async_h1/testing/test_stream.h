// An in-memory stream for tests: reads hand out scripted pieces in order, then end of data (or
// wait forever, until cancelled); writes are kept. Shutdown is recorded.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1::testing {

class ScriptedStream final : public AsyncStream {
 public:
  explicit ScriptedStream(std::vector<std::string> pieces = {}) : pieces_(pieces.begin(), pieces.end()) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override;
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  void shutdown() noexcept override { shut_down_ = true; }

  void push(std::string piece) { pieces_.push_back(std::move(piece)); }
  // After the pieces, wait until cancelled instead of ending.
  void hang_at_end() { hang_ = true; }
  // Every write takes nothing.
  void write_zero() { write_zero_ = true; }
  const std::string& written() const { return written_; }
  bool shut_down() const { return shut_down_; }
  // Bytes of scripted pieces not yet read.
  size_t unread() const;

 private:
  std::deque<std::string> pieces_;
  std::string written_;
  bool hang_ = false;
  bool write_zero_ = false;
  std::atomic<bool> shut_down_{false};
};

}  // namespace vesk_async_h1::testing
