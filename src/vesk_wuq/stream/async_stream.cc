#include "vesk_wuq/stream/async_stream.h"

#include <atomic>
#include <mutex>

#include "vesk_runtime/state_waiter.h"

namespace vesk_wuq {
namespace {

using vesk_runtime::StateWaiter;
using vesk_runtime::Task;

// One wake-up: the waker the guard keeps, and the wait of the task that polled.
struct Wake {
  Wake() : waiter(list.new_waiter()) {}
  Waker waker() {
    return [self = shared] {
      if (!self->fired.exchange(true)) self->list.wake();
    };
  }
  std::shared_ptr<Wake> shared;
  StateWaiter list;
  StateWaiter::Waiter waiter;
  std::atomic<bool> fired{false};
};

std::shared_ptr<Wake> new_wake() {
  auto w = std::make_shared<Wake>();
  w->shared = w;  // cleared by the waiting task once woken
  return w;
}

// Polls until ready, parking the task on each waker in between.
template <class T, class F>
Task<ZarvyResult<T>> drive(F poll) {
  for (;;) {
    auto wake = new_wake();
    Poll<T> r = poll(wake->waker());
    if (r) {
      wake->shared.reset();
      co_return std::move(*r);
    }
    co_await StateWaiter::wait(std::move(wake->waiter), [] { return 0; });
    wake->shared.reset();
  }
}

}  // namespace

Task<ZarvyResult<size_t>> GuardStream::read(MutByteSpan buf) {
  if (buf.empty()) co_return size_t{0};
  const auto& stream = guard_.stream();
  for (;;) {
    if (size_t n = stream->read_first_answer(buf); n > 0) co_return n;
    if (!stream->is_connecting() && stream->state().is_establish()) {
      // What is readable now, so the carrier answers at once instead of waiting out its read
      // time-out for a full buffer. 0 readable is not the end: the read below tells.
      ZarvyResult<size_t> readable = co_await drive<size_t>([&](Waker w) { return guard_.poll_readable(std::move(w)); });
      if (!readable) {
        if (!stream->state().is_establish()) continue;  // closed meanwhile: the read below ends it
        co_return readable.error();
      }
      if (*readable > 0) buf = buf.first(std::min(buf.size(), *readable));
    }
    co_return co_await drive<size_t>([&](Waker w) { return guard_.poll_read(buf, std::move(w)); });
  }
}

Task<ZarvyResult<size_t>> GuardStream::write(ByteSpan buf) {
  if (buf.empty()) co_return size_t{0};
  co_return co_await drive<size_t>([&](Waker w) { return guard_.poll_write(buf, std::move(w)); });
}

Task<ZarvyResult<void>> GuardStream::flush() {
  co_return co_await drive<void>([&](Waker w) { return guard_.poll_flush(std::move(w)); });
}

void GuardStream::shutdown() noexcept { (void)guard_.stream()->shutdown(ShutdownHow::Both); }

}  // namespace vesk_wuq
