// An in-memory stream and a one-shot runner shared by the HTTP/1.1 fuzz targets.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vesk_async_h1/io/stream.h"

namespace h1_fuzz {

using namespace vesk_async_h1;

// Hands out the input in pieces of a size taken from its first byte, then ends.
class InputStream final : public AsyncStream {
 public:
  InputStream(const uint8_t* data, size_t size) {
    if (size > 0) {
      piece_ = size_t(data[0] % 64) + 1;
      data_.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
  }
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override { co_return buf.size(); }
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  void shutdown() noexcept override {}

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_ = 1;
};

inline void run(Task<void> t) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(t), boost::asio::detached);
  ctx.run();
}

// Reads a body to its end (or its first failure) through a small buffer.
inline Task<void> drain(AsyncRead& r) {
  uint8_t buf[257];
  for (int i = 0; i < 1 << 20; ++i) {
    auto n = co_await r.read(MutByteSpan(buf, sizeof buf));
    if (!n || *n == 0) co_return;
  }
}

}  // namespace h1_fuzz
