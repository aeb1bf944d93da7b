#include "vesk_wuq/debug/stub.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/try.h"
#include "vesk_base/base/utf8.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/await.h"
#include "vesk_wuq/debug/folder.h"
#include "vesk_wuq/debug/stub_commands.h"
#include "vesk_wuq/ndn/mem_store.h"

namespace vesk_wuq::debug {

namespace asio = boost::asio;
using asio::ip::tcp;
using vesk_base::ChunkId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_wuq::debug::stub";

ZarvyError io_error(const boost::system::error_code& ec) {
  return vesk_base::error_from_errno(ec.value(), ec.message());
}

}  // namespace

// ---- The console ------------------------------------------------------------------------------

struct DebugStub::Impl {
  vesk_runtime::Executor executor;
  // Until closed: it goes with the accept loop, on the loop's worker, so that nothing of the
  // console refers to a worker context once it is closed.
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::weak_ptr<DebugStack> stack;
  std::shared_ptr<MemChunkStore> store;
  DebugStubLimits limits;
  ConsoleFolder folder;
  std::atomic<size_t> connections{0};
  // The accept loop and the connections' tasks, for close; finished ones are pruned as more come.
  std::mutex tasks_mutex;
  bool closed = false;
  vesk_runtime::JoinHandle<void> accept_task;
  std::vector<vesk_runtime::JoinHandle<void>> connection_tasks;

  Impl(vesk_runtime::Executor ex, std::weak_ptr<DebugStack> s, std::shared_ptr<MemChunkStore> st, DebugStubLimits l,
       std::filesystem::path root)
      : executor(ex), acceptor(std::in_place, ex), stack(std::move(s)), store(std::move(st)), limits(l), folder(std::move(root)) {}
};

namespace {

// Closes the listener when the accept loop ends, whichever way, on the loop's own worker.
struct AcceptorCloser {
  DebugStub::Impl& impl;
  ~AcceptorCloser() { impl.acceptor.reset(); }
};

// Frees a connection's place when its task ends, whichever way.
struct ConnectionSlot {
  std::shared_ptr<DebugStub::Impl> impl;
  ~ConnectionSlot() { impl->connections.fetch_sub(1); }
};

Task<ZarvyResult<std::string>> read_line(std::shared_ptr<DebugConnection> conn, size_t cap) {
  std::optional<std::string> text = co_await conn->read_all(cap);
  if (!text) co_return ZarvyError(ZarvyErrorCode::OutOfLimit, "command too long");
  co_return std::move(*text);
}

}  // namespace

Task<ZarvyResult<DebugStub>> DebugStub::open(std::weak_ptr<DebugStack> weak, std::shared_ptr<MemChunkStore> store,
                                             DebugStubLimits limits) {
  co_return bind(std::move(weak), std::move(store), limits);
}

ZarvyResult<DebugStub> DebugStub::bind(std::weak_ptr<DebugStack> weak, std::shared_ptr<MemChunkStore> store,
                                       DebugStubLimits limits) {
  std::shared_ptr<DebugStack> stack = weak.lock();
  if (!stack) return ZarvyError(ZarvyErrorCode::ErrorState, "stack is gone");
  const std::optional<DebugConfig>& config = stack->config().debug;
  if (!config) return ZarvyError(ZarvyErrorCode::InvalidParam, "no debug settings");
  boost::system::error_code ec;
  asio::ip::address_v4 host = asio::ip::make_address_v4(config->host, ec);
  if (ec) return ZarvyError(ZarvyErrorCode::InvalidParam, "debug host is not an IPv4 address: " + config->host);
  if (!host.is_loopback() && !config->allow_any_address) {
    return ZarvyError(ZarvyErrorCode::PermissionDenied,
                      "debug host " + config->host + " is not a loopback address and allow_any_address is off");
  }
  if (!store) store = std::make_shared<MemChunkStore>();
  auto impl = std::make_shared<Impl>(vesk_runtime::next_executor(), weak, std::move(store), limits, config->folder);
  tcp::endpoint ep(host, config->port);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor->local_endpoint(ec).port();
  if (ec) return io_error(ec);
  return DebugStub(std::move(impl));
}

uint16_t DebugStub::port() const {
  return impl_->port;
}

void DebugStub::listen() {
  auto connection = [](DebugStub stub, std::shared_ptr<DebugConnection> conn) -> Task<void> {
    ConnectionSlot slot{stub.impl_};
    const DebugStubLimits& limits = stub.impl_->limits;
    ZarvyResult<std::string> line = co_await vesk_runtime::timeout(limits.read_timeout, read_line(conn, limits.max_line));
    if (!line && line.error().code() == ZarvyErrorCode::Timeout) {
      VESK_LOG_ERROR(kTarget, "read cmd timeout!");
      conn->close();
      co_return;
    }
    if (!line) {
      co_await conn->write(fmt::format("command too long, at most {} bytes\r\n", limits.max_line));
      auto drain = [](std::shared_ptr<DebugConnection> c, size_t max) -> Task<ZarvyResult<void>> {
        co_await c->finish_unread(max);
        co_return ZarvyResult<void>{};
      };
      (void)co_await vesk_runtime::timeout(std::chrono::seconds(1), drain(conn, 16 * limits.max_line));
      conn->close();
      co_return;
    }
    std::string text = std::move(*line);
    if (!vesk_base::is_valid_utf8(text)) text.clear();
    co_await stub.handle_command(std::move(text), conn);
    conn->close();
  };
  auto accept_loop = [](DebugStub stub, decltype(connection) run) -> Task<void> {
    Impl& impl = *stub.impl_;
    AcceptorCloser closer{impl};
    for (;;) {
      vesk_runtime::Executor ex = vesk_runtime::next_executor();
      tcp::socket socket(ex);
      auto [ec] = co_await impl.acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // A descriptor shortage would otherwise spin: give the system a moment.
        co_await vesk_runtime::sleep(std::chrono::milliseconds(100));
        continue;
      }
      if (impl.connections.fetch_add(1) >= impl.limits.max_connections) {
        impl.connections.fetch_sub(1);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      std::lock_guard lock(impl.tasks_mutex);
      if (impl.closed) co_return;  // the socket closes with this frame
      std::erase_if(impl.connection_tasks, [](const auto& t) { return t.is_finished(); });
      impl.connection_tasks.push_back(
          vesk_runtime::spawn_on(ex, run(stub, std::make_shared<DebugConnection>(std::move(socket)))));
    }
  };
  std::lock_guard lock(impl_->tasks_mutex);
  if (impl_->closed || impl_->accept_task.valid()) return;
  impl_->accept_task = vesk_runtime::spawn_on(impl_->executor, accept_loop(*this, connection));
}

void DebugStub::close() const {
  vesk_runtime::JoinHandle<void> accept;
  std::vector<vesk_runtime::JoinHandle<void>> connections;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    accept = std::move(impl_->accept_task);
    connections.swap(impl_->connection_tasks);
  }
  for (auto& c : connections) c.abort();
  if (!accept.valid()) {
    // Never listened: nothing else touches the listener.
    impl_->acceptor.reset();
    return;
  }
  accept.abort();
  (void)accept.wait();
}

// ---- Remote devices ---------------------------------------------------------------------------

Task<ZarvyResult<Device>> DebugStub::remote_device(DebugStack& stack, const std::string& text) const {
  // A device id first. Only a text of id characters is tried as one: the object layer logs every
  // text it cannot parse, and a path is no reason for an error line.
  const bool id_like = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (auto id = id_like ? vesk_base::ObjectId::from_str(text) : ZarvyResult<vesk_base::ObjectId>(
                                                                     ZarvyError(ZarvyErrorCode::InvalidParam, ""))) {
    if (auto device_id = DeviceId::try_from(*id)) {
      std::optional<Device> found = co_await debug_internal::get_device(stack.device_cache(), *device_id);
      if (!found) co_return ZarvyError(ZarvyErrorCode::NotFound, "not found");
      co_return std::move(*found);
    }
  }
  VESK_CO_TRY(std::filesystem::path path, impl_->folder.resolve(text));
  auto job = [path]() -> ZarvyResult<Device> {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return ZarvyError(ZarvyErrorCode::NotFound, "not found");
    Bytes buf;
    VESK_TRY(auto decoded, Device::Base::decode_from_file(path, buf));
    return Device(std::move(decoded.first));
  };
  VESK_CO_TRY(Device device, co_await vesk_runtime::spawn_blocking(std::move(job)));
  VESK_CO_TRY(DeviceId id, device.desc_device_id());
  // Kept in the cache so that later commands, and the stack, reach it by id.
  if (!stack.device_cache().get_inner(id)) (void)stack.device_cache().add(id, device);
  co_return device;
}

namespace {

// The devices of a "," separated remotes text, in order; the first failure names the whole text.
Task<ZarvyResult<std::vector<Device>>> remote_devices(const DebugStub& stub, DebugStack& stack,
                                                      const std::string& text) {
  std::vector<Device> out;
  for (const std::string& one : split_debug_words(text, ',')) {
    ZarvyResult<Device> d = co_await stub.remote_device(stack, one);
    if (!d) co_return std::move(d).error();
    out.push_back(std::move(*d));
  }
  co_return out;
}

std::string load_failed(const std::string& text, const ZarvyError& e) {
  return "load remote desc " + text + " failed for " + e.to_string() + "\r\n";
}

// The parsed line with its remotes found: the command, or the answer for the line.
Task<std::variant<DebugCommand, std::string>> resolve(const DebugStub& stub, DebugStack& stack,
                                                      ParsedDebugCommand parsed) {
  using Out = std::variant<DebugCommand, std::string>;
  auto one = [&](const std::string& text) -> Task<ZarvyResult<Device>> { return stub.remote_device(stack, text); };
  Out out = std::string();
  // A command added to the table fails to build here until it has a case below.
  static_assert(std::variant_size_v<decltype(parsed.command)> == 9, "a case for every command");
  switch (parsed.command.index()) {
    case 1: {
      auto& c = std::get<1>(parsed.command);
      ZarvyResult<Device> d = co_await one(c.remote);
      if (!d) co_return Out(load_failed(c.remote, d.error()));
      out = DebugCommand(DebugCommandPing<Device>{std::move(*d), c.count, c.timeout_secs});
      break;
    }
    case 2: {
      auto& c = std::get<2>(parsed.command);
      ZarvyResult<Device> d = co_await one(c.remote);
      if (!d) co_return Out(load_failed(c.remote, d.error()));
      out = DebugCommand(DebugCommandNc<Device>{std::move(*d), c.port, c.bench, c.task});
      break;
    }
    case 3: {
      auto& c = std::get<3>(parsed.command);
      ZarvyResult<std::vector<Device>> ds = co_await remote_devices(stub, stack, c.remotes);
      if (!ds) co_return Out(load_failed(c.remotes, ds.error()));
      std::vector<DeviceDesc> descs;
      for (Device& d : *ds) descs.push_back(std::move(d.desc));
      out = DebugCommand(DebugCommandGetChunk<std::vector<DeviceDesc>>{std::move(descs), c.chunk_id, c.local_path,
                                                                        c.timeout});
      break;
    }
    case 4: {
      auto& c = std::get<4>(parsed.command);
      ZarvyResult<std::vector<Device>> ds = co_await remote_devices(stub, stack, c.remotes);
      if (!ds) co_return Out(load_failed(c.remotes, ds.error()));
      std::vector<DeviceId> ids;
      for (const Device& d : *ds) {
        ZarvyResult<DeviceId> id = d.desc_device_id();
        if (!id) co_return Out(load_failed(c.remotes, id.error()));
        ids.push_back(*id);
      }
      out = DebugCommand(DebugCommandGetFile<std::vector<DeviceId>>{std::move(ids), std::move(c.file), c.local_path,
                                                                     c.timeout});
      break;
    }
    case 8: {
      auto& c = std::get<8>(parsed.command);
      ZarvyResult<Device> d = co_await one(c.remote);
      if (!d) co_return Out(load_failed(c.remote, d.error()));
      out = DebugCommand(DebugCommandBenchDatagram<Device>{std::move(*d), c.plaintext, c.timeout_secs});
      break;
    }
    case 0: out = DebugCommand(DebugCommandTest{}); break;
    case 5: out = DebugCommand(std::get<5>(parsed.command)); break;
    case 6: out = DebugCommand(std::get<6>(parsed.command)); break;
    case 7: out = DebugCommand(std::get<7>(parsed.command)); break;
  }
  if (parsed.answer) co_return Out(*parsed.answer);
  co_return out;
}

}  // namespace

using internal::Answer;
using internal::run_bench_datagram;
using internal::run_get_chunk;
using internal::run_get_file;
using internal::run_nc;
using internal::run_ping;
using internal::run_put_chunk;
using internal::run_sn_conn_status;
using internal::run_test;

Task<void> DebugStub::handle_command(std::string text, std::shared_ptr<DebugConnection> conn) const {
  std::fwrite("command:", 1, 8, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::shared_ptr<DebugStack> stack = impl_->stack.lock();
  if (!stack) {
    co_await conn->write("stack is gone\r\n");
    co_return;
  }
  ParsedDebugLine line = parse_debug_line(text);
  if (auto* answer = std::get_if<std::string>(&line)) {
    co_await conn->write(std::move(*answer));
    co_return;
  }
  std::variant<DebugCommand, std::string> resolved =
      co_await resolve(*this, *stack, std::move(std::get<ParsedDebugCommand>(line)));
  if (auto* answer = std::get_if<std::string>(&resolved)) {
    co_await conn->write(std::move(*answer));
    co_return;
  }
  DebugCommand& command = std::get<DebugCommand>(resolved);
  Answer answer;
  // As in resolve: a command without a case here does not build.
  static_assert(std::variant_size_v<DebugCommand> == 9, "a case for every command");
  switch (command.index()) {
    case 0: answer = co_await run_test(conn); break;
    case 1: answer = co_await run_ping(*stack, std::move(std::get<1>(command)), conn); break;
    case 2: answer = co_await run_nc(stack, std::move(std::get<2>(command)), conn); break;
    case 3: answer = co_await run_get_chunk(*stack, *impl_->store, impl_->limits, std::move(std::get<3>(command)), conn); break;
    case 4: answer = co_await run_get_file(*stack, impl_->folder, std::move(std::get<4>(command)), conn); break;
    case 5: answer = co_await run_put_chunk(impl_->folder, *impl_->store, std::move(std::get<5>(command)), conn); break;
    case 6: answer = std::string("not supported now"); break;
    case 7: answer = co_await run_sn_conn_status(*stack, impl_->limits, std::get<7>(command), conn); break;
    case 8: answer = co_await run_bench_datagram(*stack, impl_->limits, std::move(std::get<8>(command)), conn); break;
  }
  if (answer) co_await conn->write(std::move(*answer));
}

}  // namespace vesk_wuq::debug