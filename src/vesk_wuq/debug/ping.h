// The datagram echo every stack runs on vport 3: each datagram received there goes back to its
// sender's device and vport with the same payload and a copy of its options (sequence, author,
// create and send times, plaintext flag). The ping and bench_datagram commands of another
// stack's console use it as their far end.
//
//   PingStub echo = PingStub::create(weak_stack);
//   VESK_TRY(echo.listen());      // vport 3 bound; the echo loop runs on its own from here
//
// The loop holds the stack only weakly and ends when the stack is gone or the echo is stopped.
#pragma once

#include <functional>
#include <memory>

#include "vesk_wuq/debug/stack.h"

namespace vesk_wuq::debug {

class PingStub {
 public:
  static constexpr uint16_t kVport = 3;

  static PingStub create(std::weak_ptr<DebugStack> stack);

  // Binds vport 3 and starts the echo loop. ErrorState when the stack is gone; the bind's own
  // error (AddrInUse) when the vport is taken.
  ZarvyResult<void> listen();
  // Ends the echo loop and waits for it, from a thread of its own (never a worker): vport 3 is
  // free again when it returns. Does nothing when not listening or stopped already.
  void stop();

 private:
  explicit PingStub(std::weak_ptr<DebugStack> stack) : stack_(std::move(stack)) {}
  std::weak_ptr<DebugStack> stack_;
  std::function<void()> stop_;
};

}  // namespace vesk_wuq::debug
