/*
 * Caps each read at the bytes still owed, so whatever follows them stays in the shared reader.
 */
#include "vesk_async_h1/io/limited_reader.h"

#include <algorithm>

namespace vesk_async_h1 {

Task<ZarvyResult<size_t>> LimitedReader::read(MutByteSpan buf) {
  // An empty buf must not reach the source, whose 0 would pass for an early end.
  if (remaining_ == 0 || buf.empty()) co_return size_t{0};
  size_t want = size_t(std::min<uint64_t>(buf.size(), remaining_));
  VESK_CO_TRY(size_t n, co_await reader_->read(buf.first(want)));
  if (n == 0)
    co_return io_error(ZarvyErrorCode::UnexpectedEof,
                       "connection closed with " + std::to_string(remaining_) + " body bytes missing");
  remaining_ -= n;
  co_return n;
}

}  // namespace vesk_async_h1
