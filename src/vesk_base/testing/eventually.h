// Waits for a condition that a loaded machine may reach late, instead of sleeping a fixed time
// and hoping: polls until the condition holds or a generous limit passes.
//
//   ASSERT_TRUE(vesk_base::testing::eventually([&] { return server.connections() == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace vesk_base::testing {

// True as soon as `cond()` is; false once `limit` has passed without it.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace vesk_base::testing
