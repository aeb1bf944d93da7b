// A reader with a buffer of 8192 bytes in front of another reader, with the line and byte
// reads the head decoders and the chunked decoder need.
#pragma once

#include <cstring>
#include <memory>

#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1 {

class BufReader final : public AsyncRead {
 public:
  static constexpr size_t kCapacity = 8192;
  // The buffer is not cleared: only bytes a read put there are ever looked at, and a connection
  // that stays idle leaves most of it untouched, so not resident.
  explicit BufReader(std::unique_ptr<AsyncRead> inner, size_t capacity = kCapacity)
      : inner_(inner.get()),
        buf_(new uint8_t[capacity]),
        cap_(capacity),
        owned_inner_(std::move(inner)),
        owned_buf_(buf_) {}
  // Over a source and a buffer that its owner keeps alive longer than this reader (a server
  // that holds the socket, the buffer and this reader in one block).
  BufReader(AsyncRead& inner, MutByteSpan storage) : inner_(&inner), buf_(storage.data()), cap_(storage.size()) {}

  // Reads from the buffer, or straight into `out` when the buffer is empty and `out` is at
  // least as large as it.
  Task<ZarvyResult<size_t>> read(MutByteSpan out) override;
  // The buffered bytes, refilled from beneath when empty; empty only at the end of data.
  Task<ZarvyResult<ByteSpan>> fill_buf();
  void consume(size_t n) { pos_ += n; }
  // For a caller that reads the source beneath itself, saving a coroutine level per read:
  // with nothing buffered, the whole buffer to read into; `filled(n)` then makes the first n
  // bytes of it the buffered ones.
  MutByteSpan room() {
    pos_ = end_ = 0;
    return MutByteSpan(buf_, cap_);
  }
  void filled(size_t n) { end_ = n; }
  // Bytes read ahead and not yet handed out.
  size_t buffered() const { return end_ - pos_; }
  // Those bytes, without reading.
  ByteSpan buffered_bytes() const { return ByteSpan(buf_ + pos_, end_ - pos_); }
  // Appends bytes up to and including `delim` (or the end of data) to `out`, but stops once
  // `out` holds `max_total` bytes. Gives the number appended; 0 means end of data.
  Task<ZarvyResult<size_t>> read_until(uint8_t delim, Bytes& out, size_t max_total);
  AsyncRead& inner() { return *inner_; }
  // For an owner that gives the buffer only once there is something to read, and may take it
  // back while nothing is buffered (a connection idle among thousands holds none).
  void set_storage(MutByteSpan storage) {
    buf_ = storage.data();
    cap_ = storage.size();
    pos_ = end_ = 0;
  }
  bool has_storage() const { return cap_ != 0; }

 private:
  // What every read touches comes first; what only ownership needs, after.
  AsyncRead* inner_;
  uint8_t* buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::unique_ptr<AsyncRead> owned_inner_;
  std::unique_ptr<uint8_t[]> owned_buf_;
};

}  // namespace vesk_async_h1
