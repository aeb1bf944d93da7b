// The byte streams and readers the codec runs over. A TCP socket, a TLS stream, an in-memory
// stream and the transport's reliable streams all plug in through `AsyncStream`; encoders,
// chunked coders and bodies are `AsyncRead`s, read through copy loops.
//
//   Task<ZarvyResult<size_t>> r = stream->read(buf);   // 0 means end of data, for good
//   VESK_CO_TRY(co_await write_all(*stream, bytes));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_runtime/task.h"

namespace vesk_async_h1 {

using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::MutByteSpan;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

using vesk_runtime::Task;

// I/O errors are ZarvyErrors whose code is the kind: InvalidData, UnexpectedEof, WriteZero,
// TimedOut (Timeout) or IoError for failures of the system beneath.
inline ZarvyError io_error(ZarvyErrorCode kind, std::string msg) { return {kind, std::move(msg)}; }

// Something that yields bytes. Contract of `read`: copies n >= 1 bytes to the front of `buf`
// and gives n; or gives 0 at the end of data, after which every read gives 0; or fails.
// One task reads at a time.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual Task<ZarvyResult<size_t>> read(MutByteSpan buf) = 0;
};

// A connected byte stream. `write` takes at least one byte of a non-empty buffer and gives the
// count (0 only on a stream that cannot take more). `shutdown` ends the stream at once, so that
// whoever lends it out (a pool) does not hand it out again; it never blocks.
class AsyncStream : public AsyncRead {
 public:
  virtual Task<ZarvyResult<size_t>> write(ByteSpan buf) = 0;
  // Writes from the buffers in order, as one write where the stream can gather, and gives the
  // count taken (at least one byte when any buffer is non-empty). Streams that cannot gather
  // take from the first non-empty buffer alone.
  virtual Task<ZarvyResult<size_t>> write_vectored(std::span<const ByteSpan> bufs);
  // Writes from the buffers, in order, what the stream takes at once without waiting, and
  // gives the count: 0 when it would have to wait, or cannot write outside a task (the
  // default). What it takes needs no flush. A caller writes the rest through write_vectored.
  virtual ZarvyResult<size_t> try_write_vectored(std::span<const ByteSpan> bufs) {
    (void)bufs;
    return size_t{0};
  }
  virtual Task<ZarvyResult<void>> flush() = 0;
  virtual void shutdown() noexcept = 0;
};

// Writes all of `data`; a write that takes nothing fails with WriteZero.
Task<ZarvyResult<void>> write_all(AsyncStream& stream, ByteSpan data);

// Writes all bytes of `bufs`, in order, with as few writes as the stream allows; a write that
// takes nothing fails with WriteZero. `bufs` is consumed (its spans advanced) on the way.
Task<ZarvyResult<void>> write_all_vectored(AsyncStream& stream, std::span<ByteSpan> bufs);

// Drops the first n bytes of `bufs` (at most their total), advancing the spans.
void consume_front(std::span<ByteSpan> bufs, size_t n);

// Copies `from` to `to` through one buffer of `buf_size` bytes until `from` ends, then flushes.
// Gives the number of bytes copied.
Task<ZarvyResult<uint64_t>> copy_and_flush(AsyncRead& from, AsyncStream& to, size_t buf_size = 8192);

// Reads `from` to its end through a buffer of 8192 bytes and drops the bytes; gives the count.
Task<ZarvyResult<uint64_t>> discard_all(AsyncRead& from);

// A reader over a shared handle on a stream; the stream lives while any handle does.
class StreamReadHandle final : public AsyncRead {
 public:
  explicit StreamReadHandle(std::shared_ptr<AsyncStream> s) : stream_(std::move(s)) {}
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return stream_->read(buf); }

 private:
  std::shared_ptr<AsyncStream> stream_;
};

}  // namespace vesk_async_h1
