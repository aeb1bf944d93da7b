// A heap buffer of a fixed size whose bytes start undefined: for rings and batches that are
// only read where they were written. A zeroed buffer of a megabyte is written whole, every
// page faulted in, when it is made; this one costs its pages only as they are first written.
//
//   RawBuffer ring(1 << 20);
//   std::memcpy(ring.data() + tail, bytes.data(), bytes.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vesk_base {

class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(size_t size) : bytes_(new uint8_t[size]), size_(size) {}

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace vesk_base
