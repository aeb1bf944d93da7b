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
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>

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

// The end of a read started by `AsyncRead::start_read`: called once, from the stream's event
// loop, with what `read` would have given. Dropped uncalled only when the loop is destroyed
// with the read still waiting; the waiting task is then destroyed too.
class ReadDone {
 public:
  // `fn` gets `arg` and the outcome, or a null outcome when dropped.
  using Fn = void (*)(void* arg, ZarvyResult<size_t>* outcome);
  using ExecutorFn = boost::asio::any_io_executor (*)(void* arg);
  ReadDone(Fn fn, ExecutorFn executor, void* arg, boost::asio::cancellation_slot slot)
      : fn_(fn), executor_(executor), arg_(arg), slot_(slot) {}
  ReadDone(ReadDone&& o) noexcept
      : fn_(o.fn_), executor_(o.executor_), arg_(std::exchange(o.arg_, nullptr)), slot_(o.slot_) {}
  ReadDone& operator=(ReadDone&&) = delete;
  ~ReadDone() {
    if (arg_) fn_(arg_, nullptr);
  }
  void operator()(ZarvyResult<size_t> outcome) { fn_(std::exchange(arg_, nullptr), &outcome); }
  // Where the waiting task's cancellation reaches the read: an aborted task's read ends with
  // Aborted.
  boost::asio::cancellation_slot cancellation_slot() const { return slot_; }
  // The executor of the waiting task, for a stream whose completions come on another thread.
  boost::asio::any_io_executor executor() const { return executor_(arg_); }

 private:
  Fn fn_;
  ExecutorFn executor_;
  void* arg_;
  boost::asio::cancellation_slot slot_;
};

// Something that yields bytes. Contract of `read`: copies n >= 1 bytes to the front of `buf`
// and gives n; or gives 0 at the end of data, after which every read gives 0; or fails.
// One task reads at a time.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual Task<ZarvyResult<size_t>> read(MutByteSpan buf) = 0;
  // What `read` would give at once, without a wait; nullopt when it would have to wait, or
  // cannot read outside a task (the default).
  virtual std::optional<ZarvyResult<size_t>> try_read(MutByteSpan buf) {
    (void)buf;
    return std::nullopt;
  }
  // Whether `start_read` works: a stream over a socket of the runtime's event loop.
  virtual bool starts_reads() const { return false; }
  // A read that waits on the event loop, for a task that awaits it through `WaitRead` and so
  // keeps no frame of the read's own while it waits. `done` is called on the waiting task's
  // executor, never from within this call. Only where `starts_reads()`.
  virtual void start_read(MutByteSpan buf, ReadDone done) {
    (void)buf;
    (void)done;
  }
  // Whether the calling task may wait for something to read through `start_wait`: where it
  // runs on the thread that polls the stream, nothing can take the stream's readiness between
  // a `try_read` that found nothing and the wait.
  virtual bool starts_waits() { return false; }
  // Waits until the stream has something to read (bytes, its end or a failure) and gives 0,
  // or the failure of the wait; the caller then reads. Only right after a `try_read` that gave
  // nullopt, in the same run of the task, and only where `starts_waits()`. `done` as for
  // `start_read`.
  virtual void start_wait(ReadDone done) { (void)done; }
};

// `co_await WaitRead(stream, buf)` in a task: the stream's `read`, started through
// `start_read`; the result lands in the awaiting frame. With an empty `buf`, the stream's
// `start_wait` instead.
class WaitRead {
 public:
  WaitRead(AsyncRead& stream, MutByteSpan buf) : stream_(stream), buf_(buf) {}
  WaitRead(const WaitRead&) = delete;
  WaitRead& operator=(const WaitRead&) = delete;

  template <boost::asio::completion_token_for<void(ZarvyResult<size_t>)> Token>
  auto operator()(Token&& token) && {
    return boost::asio::async_initiate<Token, void(ZarvyResult<size_t>)>(
        [this](auto handler) { start(std::move(handler)); }, token);
  }

 private:
  template <class Handler>
  void start(Handler handler) {
    static_assert(sizeof(Handler) <= sizeof(held_) && alignof(Handler) <= alignof(std::max_align_t));
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    ::new (static_cast<void*>(held_)) Handler(std::move(handler));
    ReadDone done(&WaitRead::finish<Handler>, &WaitRead::executor_of<Handler>, this, slot);
    if (buf_.empty()) stream_.start_wait(std::move(done));
    else stream_.start_read(buf_, std::move(done));
  }
  template <class Handler>
  static Handler* held(void* arg) {
    return std::launder(reinterpret_cast<Handler*>(static_cast<WaitRead*>(arg)->held_));
  }
  template <class Handler>
  static boost::asio::any_io_executor executor_of(void* arg) {
    return boost::asio::get_associated_executor(*held<Handler>(arg));
  }
  template <class Handler>
  static void finish(void* arg, ZarvyResult<size_t>* outcome) {
    Handler* held = WaitRead::held<Handler>(arg);
    Handler handler(std::move(*held));
    held->~Handler();
    if (outcome) std::move(handler)(std::move(*outcome));
  }

  AsyncRead& stream_;
  MutByteSpan buf_;
  // The awaiting task's handler (a handle on its frames) while the read waits.
  alignas(std::max_align_t) unsigned char held_[4 * sizeof(void*)];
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
  // Ends the sending half only: the peer reads to the end of what was written, and whatever it
  // still sends can be read. Streams without halves do nothing.
  virtual void shutdown_write() noexcept {}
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
