// links: vesk_wuq vesk_wuq_testing
// The debug console's connection handling on arbitrary bytes from one connection: lines of any
// length, several commands or none, a stream that stops mid-line. The console answers and
// closes the connection, keeps to its folder (a secret beside the folder is never read back,
// nothing is created outside it), and serves the next connection. Every digit run of the input
// is cut to one digit: the counts and waits an operator gives are the operator's, and the fuzzer
// is kept from asking for long ones.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/log.h"
#include "tcp_fuzz_common.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/testing/debug_stack.h"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSecret = "a secret beside the console folder";

struct Console {
  fs::path top, folder;
  std::shared_ptr<vesk_wuq::testing::TestDebugStack> stack;
  std::optional<vesk_wuq::debug::DebugStub> stub;
  Console() {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    std::string tmpl = "/tmp/vesk_fuzz_console_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    top = tmpl;
    folder = top / "debug";
    fs::create_directories(folder);
    std::ofstream(top / "secret") << kSecret;
    stack = vesk_wuq::testing::TestDebugStack::open(1, vesk_base::IpAddr::v4({127, 0, 0, 1}), folder);
    if (!stack) std::abort();
    stack->sn_status = vesk_wuq::debug::SnConnStatus::Connected;  // the status wait ends at once
    vesk_wuq::debug::DebugStubLimits limits;
    limits.max_line = 4096;
    limits.read_timeout = std::chrono::milliseconds(500);
    limits.chunk_wait = std::chrono::seconds(1);
    limits.bench_datagram_end = 4;
    auto s = vesk_runtime::block_on(vesk_wuq::debug::DebugStub::open(stack, stack->store, limits));
    if (!s) std::abort();
    stub.emplace(std::move(*s));
    stub->listen();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Console console;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    const bool digit = data[i] >= '0' && data[i] <= '9';
    if (digit && !line.empty() && line.back() >= '0' && line.back() <= '9') continue;
    line += static_cast<char>(data[i]);
  }
  const std::string answer = tcp_fuzz::exchange(AF_INET, console.stub->port(), line);
  if (answer.find(kSecret) != std::string::npos) std::abort();
  for (const auto& e : fs::directory_iterator(console.top)) {
    if (e.path() != console.folder && e.path() != console.top / "secret") std::abort();
  }
  if (tcp_fuzz::exchange(AF_INET, console.stub->port(), "wuq-debug test") != "hello\r\nwuq\r\n") std::abort();
  return 0;
}
