// Drives a poll-and-waker operation to its result from a test's thread: polls, waits for the
// waker, polls again, and gives up (Timeout "never woken") after 120 s without a wake: a
// stream over a slow link with a deep queue can wait a resend time of many seconds, more on a
// loaded machine.
//
//   ZarvyResult<size_t> n = block<size_t>([&](Waker w) { return guard.poll_read(buf, std::move(w)); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "vesk_wuq/stream/package/types.h"

namespace vesk_wuq::testing {

template <class T, class F>
ZarvyResult<T> block(F poll) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  for (;;) {
    auto flag = std::make_shared<Flag>();
    auto r = poll([flag] {
      std::lock_guard lock(flag->mu);
      flag->set = true;
      flag->cv.notify_all();
    });
    if (r) return std::move(*r);
    std::unique_lock lock(flag->mu);
    if (!flag->cv.wait_for(lock, std::chrono::seconds(120), [&] { return flag->set; }))
      return ZarvyError(ZarvyErrorCode::Timeout, "never woken");
  }
}

// Reads into `buf` once; 0 at the end.
template <class S>
ZarvyResult<size_t> read_some(S& s, MutByteSpan buf) {
  return block<size_t>([&](Waker w) { return s.poll_read(buf, std::move(w)); });
}

// Writes all of `bytes`, then flushes.
template <class S>
ZarvyResult<void> write_all(S& s, ByteSpan bytes) {
  while (!bytes.empty()) {
    VESK_TRY(size_t n, block<size_t>([&](Waker w) { return s.poll_write(bytes, std::move(w)); }));
    bytes = bytes.subspan(n);
  }
  return block<void>([&](Waker w) { return s.poll_flush(std::move(w)); });
}

// Exactly `n` bytes; UnexpectedEof when the stream ends first.
template <class S>
ZarvyResult<Bytes> read_exact(S& s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    VESK_TRY(size_t k, read_some(s, MutByteSpan(out).subspan(got)));
    if (k == 0) return ZarvyError(ZarvyErrorCode::UnexpectedEof, "end of stream");
    got += k;
  }
  return out;
}

}  // namespace vesk_wuq::testing
