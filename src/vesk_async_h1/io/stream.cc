/*
 * Builds whole transfers out of single reads and writes, each of which may move fewer bytes than
 * asked. The write loops advance their spans by the count taken and go on with the rest. A count
 * of 0 is a failure when writing but the normal end when reading.
 */
#include "vesk_async_h1/io/stream.h"

#include <algorithm>
#include <memory>

namespace vesk_async_h1 {

Task<ZarvyResult<void>> write_all(AsyncStream& stream, ByteSpan data) {
  while (!data.empty()) {
    VESK_CO_TRY(size_t n, co_await stream.write(data));
    if (n == 0) co_return io_error(ZarvyErrorCode::WriteZero, "failed to write whole buffer");
    data = data.subspan(n);
  }
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<size_t>> AsyncStream::write_vectored(std::span<const ByteSpan> bufs) {
  for (ByteSpan b : bufs)
    if (!b.empty()) co_return co_await write(b);
  co_return size_t{0};
}

Task<ZarvyResult<void>> write_all_vectored(AsyncStream& stream, std::span<ByteSpan> bufs) {
  // Emptied spans are dropped before each write: a write given only empty spans would return 0 and
  // be mistaken for WriteZero.
  for (;;) {
    while (!bufs.empty() && bufs.front().empty()) bufs = bufs.subspan(1);
    if (bufs.empty()) co_return ZarvyResult<void>{};
    VESK_CO_TRY(size_t n, co_await stream.write_vectored(bufs));
    if (n == 0) co_return io_error(ZarvyErrorCode::WriteZero, "failed to write whole buffer");
    consume_front(bufs, n);
  }
}

// With spans of 19 and 5 bytes and n = 20, the first ends up empty and the second keeps its last
// 4.
void consume_front(std::span<ByteSpan> bufs, size_t n) {
  for (ByteSpan& b : bufs) {
    if (n == 0) return;
    size_t take = std::min(n, b.size());
    b = b.subspan(take);
    n -= take;
  }
}

Task<ZarvyResult<uint64_t>> copy_and_flush(AsyncRead& from, AsyncStream& to, size_t buf_size) {
  auto buf = std::make_unique<uint8_t[]>(buf_size);
  uint64_t total = 0;
  for (;;) {
    VESK_CO_TRY(size_t n, co_await from.read(MutByteSpan(buf.get(), buf_size)));
    if (n == 0) break;
    // Must finish before the next read overwrites buf.
    VESK_CO_TRY(co_await write_all(to, ByteSpan(buf.get(), n)));
    total += n;
  }
  VESK_CO_TRY(co_await to.flush());
  co_return total;
}

Task<ZarvyResult<uint64_t>> discard_all(AsyncRead& from) {
  auto buf = std::make_unique<uint8_t[]>(8192);
  uint64_t total = 0;
  for (;;) {
    VESK_CO_TRY(size_t n, co_await from.read(MutByteSpan(buf.get(), 8192)));
    if (n == 0) co_return total;
    total += n;
  }
}

}  // namespace vesk_async_h1
