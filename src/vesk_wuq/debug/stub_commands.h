// What the console's command groups share: the connection a command writes its answer to, the
// answer, and the one function of each command, each group in a file of its own (ping and test,
// chunks and files, streams and nc, the super node). Only the console includes this.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/command.h"
#include "vesk_wuq/debug/folder.h"
#include "vesk_wuq/debug/stack.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/ndn/mem_store.h"

namespace vesk_wuq::debug {

namespace asio = boost::asio;

// ---- The connection ---------------------------------------------------------------------------

// One accepted connection. Writes are whole texts, one at a time, so that lines of nc's
// concurrent tasks never cut into each other; their failures are ignored.
class DebugConnection {
 public:
  explicit DebugConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  Task<void> write(std::string text) {
    auto guard = co_await mu_.lock();
    if (failed_) co_return;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) failed_ = true;
  }

  // The whole stream up to its end, at most `cap` bytes. nullopt: the line is longer.
  Task<std::optional<std::string>> read_all(size_t cap) {
    std::string text;
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (text.size() + n > cap) co_return std::nullopt;
      text.append(buf.data(), n);
      // The end of the stream, or a failure after what came: either way what came is the line.
      if (ec) co_return text;
    }
  }

  // Ends the answer, then reads and drops what the client still sends, at most `max` bytes:
  // closing with bytes unread would reset the connection and could lose the answer on its way.
  Task<void> finish_unread(size_t max) {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 4096> buf;
    for (size_t dropped = 0; dropped < max;) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec == asio::error::operation_aborted) throw boost::system::system_error(rec);
      if (rec) co_return;
      dropped += n;
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  asio::ip::tcp::socket socket_;
  vesk_runtime::AsyncMutex mu_;
  bool failed_ = false;
};

namespace internal {

using vesk_base::ChunkId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

using Conn = std::shared_ptr<DebugConnection>;
// What a command gives back: nothing, or an answer text for the console to write.
using Answer = std::optional<std::string>;

// The longest wait a command line may ask for; more would overflow the clock's duration.
constexpr uint64_t kMaxWaitSecs = 1'000'000'000;

inline std::chrono::seconds wait_secs(uint64_t secs) {
  return std::chrono::seconds(std::min(secs, kMaxWaitSecs));
}

// Ping and test (stub_ping.cc).
Task<Answer> run_test(Conn conn);
Task<Answer> run_ping(DebugStack& stack, DebugCommandPing<Device> c, Conn conn);
Task<Answer> run_bench_datagram(DebugStack& stack, const DebugStubLimits& limits,
                                DebugCommandBenchDatagram<Device> c, Conn conn);
// Chunks and files (stub_chunks.cc).
Task<Answer> run_put_chunk(const ConsoleFolder& folder, MemChunkStore& store,
                           DebugCommandPutChunk c, Conn conn);
Task<Answer> run_get_chunk(DebugStack& stack, MemChunkStore& store, const DebugStubLimits& limits,
                           DebugCommandGetChunk<std::vector<DeviceDesc>> c, Conn conn);
Task<Answer> run_get_file(DebugStack& stack, const ConsoleFolder& folder,
                          DebugCommandGetFile<std::vector<DeviceId>> c, Conn conn);
// Streams and nc (stub_streams.cc).
Task<Answer> run_nc(std::shared_ptr<DebugStack> stack, DebugCommandNc<Device> c, Conn conn);
// The super node (stub_sn.cc).
Task<Answer> run_sn_conn_status(DebugStack& stack, const DebugStubLimits& limits,
                                DebugCommandSnConnStatus c, Conn conn);

}  // namespace internal

}  // namespace vesk_wuq::debug
