#include "vesk_async_h1/testing/test_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk_async_h1::testing {

Task<ZarvyResult<size_t>> ScriptedStream::read(MutByteSpan buf) {
  while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
  if (pieces_.empty()) {
    if (!hang_) co_return size_t{0};
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ZarvyError(ZarvyErrorCode::Aborted, "cancelled");
  }
  std::string& p = pieces_.front();
  size_t n = std::min(buf.size(), p.size());
  std::memcpy(buf.data(), p.data(), n);
  p.erase(0, n);
  co_return n;
}

Task<ZarvyResult<size_t>> ScriptedStream::write(ByteSpan buf) {
  if (write_zero_) co_return size_t{0};
  written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  co_return buf.size();
}

size_t ScriptedStream::unread() const {
  size_t n = 0;
  for (const auto& p : pieces_) n += p.size();
  return n;
}

}  // namespace vesk_async_h1::testing
