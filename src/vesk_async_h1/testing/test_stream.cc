/*
 * Plays a scripted peer in memory: read takes pieces from a queue, and writes gather in one
 * string, with limits that force short writes. A read left waiting at the end is released by
 * shutdown through cancel_hang_.
 */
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
    if (!hang_ || shut_down_) co_return size_t{0};
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    cancel_hang_ = [&t] { t.cancel(); };
    // The hook refers to the timer in this coroutine's frame, so it is cleared however the frame
    // ends, destruction while waiting included.
    struct Unhook {
      std::function<void()>& f;
      ~Unhook() { f = nullptr; }
    } unhook{cancel_hang_};
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ZarvyError(ZarvyErrorCode::Aborted, "cancelled");
  }
  std::string& p = pieces_.front();
  size_t n = std::min(buf.size(), p.size());
  std::memcpy(buf.data(), p.data(), n);
  p.erase(0, n);
  co_return n;
}

void ScriptedStream::shutdown() noexcept {
  shut_down_ = true;
  if (cancel_hang_) cancel_hang_();
}

Task<ZarvyResult<size_t>> ScriptedStream::write(ByteSpan buf) {
  ByteSpan one[] = {buf};
  co_return co_await write_vectored(one);
}

Task<ZarvyResult<size_t>> ScriptedStream::write_vectored(std::span<const ByteSpan> bufs) {
  if (write_zero_) co_return size_t{0};
  size_t taken = 0;
  for (ByteSpan b : bufs) {
    // With a limit of 5, buffers of 3 and 4 bytes give 3 and then 2; the subtraction cannot wrap,
    // as taken never exceeds the limit.
    size_t n = std::min(b.size(), write_limit_ - taken);
    written_.append(reinterpret_cast<const char*>(b.data()), n);
    taken += n;
  }
  if (taken) ++writes_;
  co_return taken;
}

size_t ScriptedStream::unread() const {
  size_t n = 0;
  for (const auto& p : pieces_) n += p.size();
  return n;
}

}  // namespace vesk_async_h1::testing
