// The console's nc command: streams to a remote's virtual port, in tasks of their own.
#include "vesk_wuq/debug/stub_commands.h"

#include <random>

#include <fmt/format.h>

#include "vesk_base/base/text.h"
#include "vesk_base/base/time.h"
#include "vesk_base/base/try.h"
#include "vesk_base/base/utf8.h"

namespace vesk_wuq::debug::internal {

namespace {

Bytes rand_char(size_t len) {
  thread_local std::mt19937 rng(std::random_device{}());
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>('a' + static_cast<uint8_t>(rng()) % 26);
  return out;
}

// The text of a remote's bytes: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t valid = vesk_base::utf8_valid_prefix(s);
    out.append(s.substr(0, valid));
    s.remove_prefix(valid);
    if (!s.empty()) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    }
  }
  return out;
}

// nc's quoted form of a remote's text.
std::string quoted(std::string_view bytes) {
  std::string out;
  vesk_base::append_debug_quoted(out, lossy(bytes));
  return out;
}

Task<void> nc_task_body(DebugStack& stack, Conn conn, Device remote, uint16_t port, uint32_t bench, uint32_t n) {
  const std::string tag = "[" + std::to_string(n);
  co_await conn->write(tag + "] connecting stream\r\n");
  static constexpr std::string_view kQuestion = "question?";
  ZarvyResult<std::unique_ptr<DebugStream>> opened =
      co_await stack.connect_stream(remote, port, Bytes(kQuestion.begin(), kQuestion.end()));
  if (!opened) {
    co_await conn->write("nc_task err=Err: " + opened.error().msg() + "\r\n\r\n");
    co_return;
  }
  DebugStream& stream = **opened;
  co_await conn->write(tag + "] Connect success, read answer\r\n");
  std::array<uint8_t, 128> buf;
  auto as_text = [&](size_t len) { return std::string_view(reinterpret_cast<const char*>(buf.data()), len); };
  ZarvyResult<size_t> n1 = co_await stream.read(buf);
  if (!n1) {
    co_await conn->write(tag + "] Read answer fail, err=" + n1.error().to_string() + "\r\n");
    co_return;
  }
  co_await conn->write(fmt::format("{}] Read answer success, len={} content={}\r\n", tag, *n1, quoted(as_text(*n1))));
  static constexpr std::string_view kHello = "hello world";
  (void)co_await stream.write(ByteSpan(reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()));
  ZarvyResult<size_t> n2 = co_await stream.read(buf);
  if (!n2) {
    co_await conn->write(tag + "] Read data fail, err=" + n2.error().to_string() + "\r\n");
    co_return;
  }
  co_await conn->write(fmt::format("{}] Read data success, len={} content={}\r\n", tag, *n2, quoted(as_text(*n2))));
  co_await conn->write(tag + "] Ok: stream connected\r\n");
  if (bench != 0) {
    co_await conn->write(fmt::format("{}] start bench size={}MB\r\n", tag, bench));
    Bytes block = rand_char(1024);
    uint64_t target = uint64_t{bench} * 1024;
    uint64_t count = 0;
    auto start = std::chrono::steady_clock::now();
    while (count < target) {
      // A block may be taken in parts; a write that takes nothing is a failure.
      size_t sent = 0;
      ZarvyError err(ZarvyErrorCode::Ok);
      while (sent < block.size()) {
        ZarvyResult<size_t> w = co_await stream.write(ByteSpan(block).subspan(sent));
        if (!w || *w == 0) {
          err = w ? ZarvyError(ZarvyErrorCode::WriteZero, "write zero") : w.error();
          break;
        }
        sent += *w;
      }
      if (sent < block.size()) {
        co_await conn->write(tag + "] write err=" + err.to_string() + "\r\n");
        break;
      }
      ++count;
    }
    double cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double speed = cost > 0 ? static_cast<double>(count) / cost : 999999.9;
    co_await conn->write(fmt::format("{}] bench over. cost={:.3f}s len={}KB speed={:.1f}KB/s\r\n", tag, cost, count, speed));
  }
  (void)stream.shutdown();
}

}  // namespace

Task<Answer> run_nc(std::shared_ptr<DebugStack> stack, DebugCommandNc<Device> c, Conn conn) {
  std::vector<vesk_runtime::JoinHandle<void>> tasks;
  auto one = [](std::shared_ptr<DebugStack> s, Conn conn, Device remote, uint16_t port, uint32_t bench,
                uint32_t n) -> Task<void> { co_await nc_task_body(*s, conn, std::move(remote), port, bench, n); };
  for (uint32_t n = 0; n < std::max<uint32_t>(c.task, 1); ++n) {
    tasks.push_back(vesk_runtime::spawn(one(stack, conn, c.remote, c.port, c.bench, n)));
  }
  for (auto& t : tasks) (void)co_await t.join();
  co_return std::nullopt;
}

}  // namespace vesk_wuq::debug::internal
