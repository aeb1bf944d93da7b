// The receiving side's bytes of a package stream: contiguous data in a ring of `capacity`
// bytes (allocated once), and the payloads that arrived ahead of it as blocks, held until the
// gap is filled. Its stream end (what has contiguously arrived) is the acknowledgement
// position. Not thread-safe: the reader's mutex covers it.
//
//   RecvQueue q("PackageStream{...}", 1 << 20);
//   auto r = q.push(package);        // r.new_bytes moved into the ring, r.fin the remote's end
//   size_t n = q.read(buf);
#pragma once

#include <cstdint>
#include <list>
#include <string_view>

#include "vesk_base/base/raw_buffer.h"
#include "vesk_wuq/stream/package/types.h"

namespace vesk_wuq {

class RecvQueue {
 public:
  struct Block {
    uint64_t pos;
    Bytes data;
    bool fin;
    uint64_t end() const { return pos + data.size(); }
  };
  struct PushResult {
    uint64_t new_bytes = 0;  // bytes that became contiguous
    bool fin = false;        // the remote's end is now in order
    // The package cannot come from a correct remote (data placed beyond its Fin): the stream
    // must be reset.
    bool corrupt = false;
  };

  RecvQueue(std::string_view who, uint64_t capacity);

  PushResult push(const protocol::SessionData& package);
  // Moves up to `buf.size()` bytes out of the ring; returns the count.
  size_t read(MutByteSpan buf);

  uint64_t capacity() const { return capacity_; }
  uint64_t total_read() const { return total_read_; }
  uint64_t buffered() const { return size_; }
  uint64_t stream_end() const { return total_read_ + size_; }
  const std::list<Block>& blocks() const { return blocks_; }

 private:
  void append(ByteSpan bytes);
  // Moves the held blocks that now touch the stream end into the ring.
  PushResult extend(PushResult r);

  std::string_view who_;
  uint64_t capacity_;
  uint64_t total_read_ = 0;
  std::list<Block> blocks_;
  // Only bytes written are read: a zeroed ring touched every page of it (a megabyte by default)
  // in the middle of each stream's set-up.
  vesk_base::RawBuffer ring_;
  uint64_t head_ = 0;  // ring index of the next byte to read
  uint64_t size_ = 0;  // bytes in the ring
};

}  // namespace vesk_wuq
