// A stream guard as the HTTP codec's byte stream: reads, writes and flushes as tasks over the
// guard's polls, each waiting on the waker it hands the guard. A read returns what has arrived
// at once (the unread first answer, then whatever the carrier holds), as a read-some does,
// rather than waiting for the whole buffer; it ends (0) only once the remote has closed.
//
//   auto conn = std::make_shared<GuardStream>(guard);
//   auto res = co_await vesk_async_h1::client::connect(conn, std::move(request));
#pragma once

#include "vesk_async_h1/io/stream.h"
#include "vesk_wuq/stream/guard.h"

namespace vesk_wuq {

class GuardStream final : public vesk_async_h1::AsyncStream {
 public:
  explicit GuardStream(StreamGuard guard) : guard_(std::move(guard)) {}
  const StreamGuard& guard() const { return guard_; }

  vesk_runtime::Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  vesk_runtime::Task<ZarvyResult<size_t>> write(ByteSpan buf) override;
  vesk_runtime::Task<ZarvyResult<void>> flush() override;
  // Both ways, at once.
  void shutdown() noexcept override;

 private:
  StreamGuard guard_;
};

}  // namespace vesk_wuq
