/*
 * Caps each inner read so the size line and closing CR LF still fit; an empty read ends the body.
 */
#include "vesk_async_h1/chunked/encoder.h"

#include "vesk_async_h1/chunked/parser.h"

namespace vesk_async_h1 {

Task<ZarvyResult<size_t>> ChunkedEncoder::read(MutByteSpan buf) {
  if (done_) co_return size_t{0};
  size_t budget = chunk_data_budget(buf.size());
  VESK_CO_TRY(size_t n, co_await reader_->read(buf.first(budget)));
  if (n == 0) done_ = true;
  co_return frame_chunk(buf, n);
}

}  // namespace vesk_async_h1
