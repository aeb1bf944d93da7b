// The console's super-node command.
#include "vesk_wuq/debug/stub_commands.h"

namespace vesk_wuq::debug::internal {

Task<Answer> run_sn_conn_status(DebugStack& stack, const DebugStubLimits& limits, DebugCommandSnConnStatus c,
                                Conn conn) {
  uint64_t checks = c.timeout_secs == 0 ? 30 : (c.timeout_secs > UINT64_MAX / 5 ? UINT64_MAX : c.timeout_secs * 5);
  for (;;) {
    if (stack.sn_conn_status() == SnConnStatus::Connected) {
      co_await conn->write("Ok: sn connected\r\n");
      co_return std::nullopt;
    }
    if (--checks == 0) {
      co_await conn->write("Err: sn connect timeout\r\n");
      co_return std::nullopt;
    }
    co_await vesk_runtime::sleep(limits.sn_check_interval);
  }
}

}  // namespace vesk_wuq::debug::internal
