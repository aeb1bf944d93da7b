#include "vesk_wuq/debug/stub.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_base/base/time.h"
#include "vesk_base/base/try.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/base/utf8.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/await.h"
#include "vesk_wuq/debug/folder.h"
#include "vesk_wuq/ndn/mem_store.h"

namespace vesk_wuq::debug {

namespace asio = boost::asio;
using asio::ip::tcp;
using vesk_base::ChunkId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_wuq::debug::stub";
// The longest wait a command line may ask for; more would overflow the clock's duration.
constexpr uint64_t kMaxWaitSecs = 1'000'000'000;

ZarvyError io_error(const boost::system::error_code& ec) {
  return vesk_base::error_from_errno(ec.value(), ec.message());
}

std::chrono::seconds wait_secs(uint64_t secs) { return std::chrono::seconds(std::min(secs, kMaxWaitSecs)); }

std::string speed_line(double cost, double len) {
  double speed = cost > 0 ? len / cost / 1024.0 : 999999.9;
  return fmt::format("cost={:.3f}s len={:.1f}KB speed={:.1f}KB/s\r\n", cost, len / 1024.0, speed);
}

// Runs of 10 equal random bytes: a payload whose corruption shows in its digest.
Bytes rand_data_gen(size_t len) {
  thread_local std::mt19937 rng(std::random_device{}());
  Bytes out(len);
  for (size_t i = 0; i < len; i += 10) {
    std::fill(out.begin() + i, out.begin() + std::min(len, i + 10), static_cast<uint8_t>(rng()));
  }
  return out;
}

Bytes rand_char(size_t len) {
  thread_local std::mt19937 rng(std::random_device{}());
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>('a' + static_cast<uint8_t>(rng()) % 26);
  return out;
}

std::array<uint8_t, 16> md5(ByteSpan data) {
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  if (kMd5 != nullptr) (void)EVP_Digest(data.data(), data.size(), out.data(), &n, kMd5, nullptr);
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

}  // namespace

// ---- The connection ---------------------------------------------------------------------------

// One accepted connection. Writes are whole texts, one at a time, so that lines of nc's
// concurrent tasks never cut into each other; their failures are ignored.
class DebugConnection {
 public:
  explicit DebugConnection(tcp::socket socket) : socket_(std::move(socket)) {}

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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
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
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
  vesk_runtime::AsyncMutex mu_;
  bool failed_ = false;
};

// ---- The console ------------------------------------------------------------------------------

struct DebugStub::Impl {
  vesk_runtime::Executor executor;
  tcp::acceptor acceptor;
  std::weak_ptr<DebugStack> stack;
  std::shared_ptr<MemChunkStore> store;
  DebugStubLimits limits;
  ConsoleFolder folder;
  std::atomic<size_t> connections{0};

  Impl(vesk_runtime::Executor ex, std::weak_ptr<DebugStack> s, std::shared_ptr<MemChunkStore> st, DebugStubLimits l,
       std::filesystem::path root)
      : executor(ex), acceptor(ex), stack(std::move(s)), store(std::move(st)), limits(l), folder(std::move(root)) {}
};

namespace {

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
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec);
  return DebugStub(std::move(impl));
}

uint16_t DebugStub::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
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
    for (;;) {
      vesk_runtime::Executor ex = vesk_runtime::next_executor();
      tcp::socket socket(ex);
      auto [ec] = co_await impl.acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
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
      vesk_runtime::spawn_on(ex, run(stub, std::make_shared<DebugConnection>(std::move(socket))));
    }
  };
  vesk_runtime::spawn_on(impl_->executor, accept_loop(*this, connection));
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
    default: out = DebugCommand(std::get<7>(parsed.command)); break;
  }
  if (parsed.answer) co_return Out(*parsed.answer);
  co_return out;
}

// ---- The commands -----------------------------------------------------------------------------

using Conn = std::shared_ptr<DebugConnection>;
// What a command gives back: nothing, or an answer text for the console to write.
using Answer = std::optional<std::string>;

Task<Answer> run_test(Conn conn) {
  co_await conn->write("hello\r\n");
  co_await conn->write("wuq\r\n");
  co_return std::nullopt;
}

// One datagram probe's wait: the next batch, or nullopt when `d` passes first.
Task<ZarvyResult<std::optional<std::vector<Datagram>>>> next_batch(DatagramTunnel& tunnel, std::chrono::seconds d) {
  ZarvyResult<std::vector<Datagram>> got = co_await vesk_runtime::timeout(d, debug_internal::recv_batch(tunnel));
  if (!got && got.error().code() == ZarvyErrorCode::Timeout) co_return std::optional<std::vector<Datagram>>();
  if (!got) co_return std::move(got).error();
  co_return std::optional<std::vector<Datagram>>(std::move(*got));
}

const Datagram* find_sequence(const std::vector<Datagram>& batch, std::optional<TempSeq> seq) {
  for (const Datagram& d : batch) {
    if (seq && d.options.sequence && d.options.sequence->value == seq->value) return &d;
  }
  return nullptr;
}

std::string ms_since(uint64_t t) {
  uint64_t now = vesk_base::zarvy_time_now();
  return fmt::format("{:.1f}", static_cast<double>(now >= t ? now - t : 0) / 1000.0);
}

Task<Answer> run_ping(DebugStack& stack, DebugCommandPing<Device> c, Conn conn) {
  ZarvyResult<DatagramTunnelGuard> guard = stack.datagrams().bind(0);
  if (!guard) co_return "deamon bind datagram tunnel failed for " + guard.error().to_string() + "\r\n";
  ZarvyResult<DeviceId> remote_id = c.remote.desc_device_id();
  if (!remote_id) co_return "load remote desc failed for " + remote_id.error().to_string() + "\r\n";
  const DeviceId remote = *remote_id;
  static constexpr std::string_view kPayload = "debug";
  for (uint32_t i = 0; i < c.count; ++i) {
    co_await conn->write("send ping.\r\n");
    uint64_t t = vesk_base::zarvy_time_now();
    DatagramOptions options;
    options.sequence = TempSeq(static_cast<uint32_t>(t));
    (void)guard->tunnel().send_to(ByteSpan(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()),
                                  options, remote, 3);
    auto batch = co_await next_batch(guard->tunnel(), wait_secs(c.timeout_secs));
    if (!batch) co_return "ping recv err=" + batch.error().to_string() + "\r\n";
    if (!*batch) {
      co_await conn->write("timeout\r\n");
      continue;
    }
    if (find_sequence(**batch, options.sequence)) co_await conn->write("respose. time: " + ms_since(t) + " ms\r\n");
  }
  co_return std::nullopt;
}

Task<Answer> run_bench_datagram(DebugStack& stack, const DebugStubLimits& limits, DebugCommandBenchDatagram<Device> c,
                                Conn conn) {
  const uint32_t end = limits.bench_datagram_end;
  co_await conn->write(fmt::format("bench_datagram: plaintext:{} timeout:{}s from:1 to:{}\r\n", c.plaintext,
                                   c.timeout_secs, end));
  ZarvyResult<DatagramTunnelGuard> guard = stack.datagrams().bind(0);
  if (!guard) co_return "deamon bind datagram tunnel failed for " + guard.error().to_string() + "\r\n";
  ZarvyResult<DeviceId> remote_id = c.remote.desc_device_id();
  if (!remote_id) co_return "load remote desc failed for " + remote_id.error().to_string() + "\r\n";
  const DeviceId remote = *remote_id;
  uint32_t success = 0;
  for (uint32_t s = 1; s < end; ++s) {
    co_await conn->write("send data.\r\n");
    Bytes payload = rand_data_gen(s);
    auto digest = md5(payload);
    uint64_t t = vesk_base::zarvy_time_now();
    DatagramOptions options;
    options.sequence = TempSeq(static_cast<uint32_t>(t));
    if (s % 2 == 0) options.create_time = t + 10;
    if (s % 4 == 0) options.send_time = t + 20;
    if (s % 8 == 0) options.device_id = remote;
    options.plaintext = c.plaintext;
    (void)guard->tunnel().send_to(payload, options, remote, 3);
    auto batch = co_await next_batch(guard->tunnel(), wait_secs(c.timeout_secs));
    if (!batch) co_return "bench_datagram recv err=" + batch.error().to_string() + "\r\n";
    if (!*batch) {
      co_await conn->write("timeout\r\n");
      continue;
    }
    if (const Datagram* d = find_sequence(**batch, options.sequence)) {
      if (md5(d->data) == digest) ++success;
      co_await conn->write(fmt::format("respose: plaintext: {} time: {} ms, success {}/{}, fail {}\r\n", c.plaintext,
                                       ms_since(t), success, s, s - success));
    }
  }
  co_return std::nullopt;
}

Task<Answer> run_put_chunk(const ConsoleFolder& folder, MemChunkStore& store, DebugCommandPutChunk c, Conn conn) {
  const std::string text = c.local_path.string();
  ZarvyResult<std::filesystem::path> path = folder.resolve(text);
  if (!path) co_return path.error().msg() + "\r\n";
  // Which step failed decides the answer: 0 missing, 1 open, 2 read.
  struct Read {
    int failed = -1;
    std::string error;
    Bytes bytes;
  };
  auto job = [p = *path]() {
    Read r;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      r.failed = 0;
      return r;
    }
    vesk_base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      r.failed = 1;
      r.error = vesk_base::error_from_errno(errno).to_string();
      return r;
    }
    // A chunk states its length in 32 bits.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      r.failed = 2;
      r.error = "file larger than a chunk may be";
      return r;
    }
    r.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < r.bytes.size()) {
      ssize_t n = ::read(fd.get(), r.bytes.data() + got, r.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.failed = 2;
        r.error = vesk_base::error_from_errno(errno).to_string();
        return r;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    r.bytes.resize(got);
    return r;
  };
  Read r = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (r.failed == 0) co_return "file not exists: " + text + "\r\n";
  if (r.failed == 1) co_return "open file err: " + r.error + "\r\n";
  if (r.failed == 2) co_return "read file err: " + r.error + "\r\n";
  if (r.bytes.empty()) co_return std::string("file size is zero\r\n");
  ZarvyResult<ChunkId> id = ChunkId::calculate_sync(r.bytes);
  if (!id) {
    co_await conn->write("put chunk fail, err=" + id.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  store.add(*id, std::make_shared<const Bytes>(std::move(r.bytes)));
  co_await conn->write("put chunk success, chunk_id=" + id->to_string() + "\r\n");
  co_return std::nullopt;
}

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

// Reads exactly buf.size() bytes; InvalidInput when the reader ends first.
Task<ZarvyResult<void>> read_exact(DebugDownloadReader& reader, MutByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    VESK_CO_TRY(size_t n, co_await reader.read(buf.subspan(got)));
    if (n == 0) co_return ZarvyError(ZarvyErrorCode::InvalidInput, "download ended early");
    got += n;
  }
  co_return ZarvyResult<void>{};
}

// The named-data service's copy of `chunk`, read through once: its length.
Task<ZarvyResult<uint64_t>> get_chunk_wait_finish(DebugStack& stack, ChunkId chunk, std::chrono::milliseconds pause) {
  std::unique_ptr<ndn::ChunkReader> store = stack.ndn_chunk_reader();
  if (!store) co_return ZarvyError(ZarvyErrorCode::NotSupport, "the named-data service is not open");
  for (;;) {
    ZarvyResult<std::unique_ptr<ndn::ChunkDataReader>> got = co_await debug_internal::get_chunk(*store, chunk);
    if (!got) {
      co_await vesk_runtime::sleep(pause);
      continue;
    }
    uint64_t count = 0;
    std::array<uint8_t, 2048> buf;
    for (;;) {
      VESK_CO_TRY(size_t n, (*got)->read(buf));
      if (n == 0) co_return count;
      count += n;
    }
  }
}

Task<Answer> run_get_chunk(DebugStack& stack, MemChunkStore& store, const DebugStubLimits& limits,
                           DebugCommandGetChunk<std::vector<DeviceDesc>> c, Conn conn) {
  auto start = std::chrono::steady_clock::now();
  ZarvyResult<std::unique_ptr<DebugDownloadReader>> reader =
      co_await stack.download_chunk(c.chunk_id, std::move(c.remotes));
  if (!reader) {
    co_await conn->write("download_chunk err=" + reader.error().to_string() + "\r\n");
    co_return std::nullopt;
  }
  auto bytes = std::make_shared<Bytes>(c.chunk_id.len());
  if (ZarvyResult<void> r = co_await read_exact(**reader, *bytes); !r) {
    co_return "write chunk err=" + r.error().to_string() + "\r\n";
  }
  reader->reset();
  // The transfer checks each chunk; the console stores nothing that is not the chunk asked for.
  ZarvyResult<ChunkId> got = ChunkId::calculate_sync(*bytes);
  if (!got || *got != c.chunk_id) {
    ZarvyError unmatch(ZarvyErrorCode::Unmatch, "downloaded bytes do not match the chunk id");
    co_return "write chunk err=" + unmatch.to_string() + "\r\n";
  }
  store.add(c.chunk_id, std::move(bytes));
  ZarvyResult<uint64_t> len =
      co_await vesk_runtime::timeout(limits.chunk_wait, get_chunk_wait_finish(stack, c.chunk_id, limits.chunk_poll_interval));
  if (!len) {
    // Named first: g++ 12 destroys a conditional's temporaries twice inside a co_await.
    std::string why = len.error().code() == ZarvyErrorCode::Timeout ? len.error().msg() : len.error().to_string();
    co_await conn->write("get_chunk_wait_finish err=" + why + "\r\n");
    co_return std::nullopt;
  }
  double cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await conn->write("get success\r\n");
  if (*len != c.chunk_id.len()) {
    co_await conn->write(fmt::format("data wrong, recv_len={} want={}\r\n", *len, c.chunk_id.len()));
  } else {
    co_await conn->write(speed_line(cost, static_cast<double>(*len)));
  }
  co_return std::nullopt;
}

// The file's chunks in order, with the total length.
ZarvyResult<std::pair<std::vector<ChunkId>, uint64_t>> chunk_list_of(const vesk_base::File& file) {
  if (!file.body) return ZarvyError(ZarvyErrorCode::InvalidParam, "file has no body");
  const std::vector<ChunkId>* list = file.body->content.inner_chunk_list();
  if (!list) return ZarvyError(ZarvyErrorCode::NotSupport, "file's chunk list is held in another file");
  uint64_t total = 0;
  for (const ChunkId& c : *list) total += c.len();
  return std::pair<std::vector<ChunkId>, uint64_t>(*list, total);
}

// Writes the download into `path`: opened without truncation, sized first, chunk by chunk.
Task<ZarvyResult<void>> write_local(const std::filesystem::path& path, const std::vector<ChunkId>& chunks,
                                    uint64_t total, DebugDownloadReader& reader) {
  if (total == 0) co_return ZarvyResult<void>{};
  auto open_job = [path, total]() -> ZarvyResult<std::shared_ptr<vesk_base::UniqueFd>> {
    auto fd = std::make_shared<vesk_base::UniqueFd>(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd->valid()) {
      std::string text = path.string() + " open file failed for " + vesk_base::error_from_errno(errno).to_string();
      VESK_LOG_ERROR("vesk_wuq::utils::ndn::local_store", "{}", text);
      return ZarvyError(ZarvyErrorCode::IoError, text);
    }
    if (::ftruncate(fd->get(), static_cast<off_t>(total)) != 0) {
      std::string text = fmt::format("{} create trans data file with len {} failed for {}", path.string(), total,
                                     vesk_base::error_from_errno(errno).to_string());
      VESK_LOG_ERROR("vesk_wuq::utils::ndn::local_store", "{}", text);
      return ZarvyError(ZarvyErrorCode::IoError, text);
    }
    return fd;
  };
  VESK_CO_TRY(std::shared_ptr<vesk_base::UniqueFd> fd, co_await vesk_runtime::spawn_blocking(std::move(open_job)));
  uint64_t offset = 0;
  for (const ChunkId& chunk : chunks) {
    if (chunk.len() == 0) continue;
    auto buf = std::make_shared<Bytes>(chunk.len());
    VESK_CO_TRY(co_await read_exact(reader, *buf));
    auto write_job = [fd, buf, offset]() -> ZarvyResult<void> {
      size_t done = 0;
      while (done < buf->size()) {
        ssize_t n = ::pwrite(fd->get(), buf->data() + done, buf->size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return vesk_base::error_from_errno(errno);
        done += static_cast<size_t>(n);
      }
      return {};
    };
    VESK_CO_TRY(co_await vesk_runtime::spawn_blocking(std::move(write_job)));
    offset += chunk.len();
  }
  co_return ZarvyResult<void>{};
}

Task<Answer> run_get_file(DebugStack& stack, const ConsoleFolder& folder, DebugCommandGetFile<std::vector<DeviceId>> c,
                          Conn conn) {
  auto failed = [](const ZarvyError& e) { return Answer("download err: " + e.to_string() + "\r\n"); };
  co_await conn->write("start downloading file..\r\n");
  ZarvyResult<std::filesystem::path> path = folder.resolve(c.local_path.string());
  if (!path) co_return failed(path.error());
  std::vector<DeviceDesc> sources;
  for (const DeviceId& id : c.remotes) {
    std::optional<Device> d = co_await debug_internal::get_device(stack.device_cache(), id);
    if (!d) co_return failed(ZarvyError(ZarvyErrorCode::NotFound, "device desc not found"));
    sources.push_back(std::move(d->desc));
  }
  ZarvyResult<std::pair<std::vector<ChunkId>, uint64_t>> list = chunk_list_of(c.file);
  if (!list) co_return failed(list.error());
  ZarvyResult<std::unique_ptr<DebugDownloadReader>> reader = co_await stack.download_file(c.file, std::move(sources));
  if (!reader) co_return failed(reader.error());
  auto waiting = [](Conn conn) -> Task<ZarvyResult<void>> {
    co_await conn->write("waitting..\r\n");
    co_return ZarvyResult<void>{};
  };
  (void)co_await vesk_runtime::timeout(wait_secs(c.timeout), waiting(conn));
  ZarvyResult<void> written = co_await write_local(*path, list->first, list->second, **reader);
  reader->reset();
  if (!written) co_return failed(written.error());
  co_await conn->write("download file finish.\r\n");
  co_return std::nullopt;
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

}  // namespace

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
  switch (command.index()) {
    case 0: answer = co_await run_test(conn); break;
    case 1: answer = co_await run_ping(*stack, std::move(std::get<1>(command)), conn); break;
    case 2: answer = co_await run_nc(stack, std::move(std::get<2>(command)), conn); break;
    case 3: answer = co_await run_get_chunk(*stack, *impl_->store, impl_->limits, std::move(std::get<3>(command)), conn); break;
    case 4: answer = co_await run_get_file(*stack, impl_->folder, std::move(std::get<4>(command)), conn); break;
    case 5: answer = co_await run_put_chunk(impl_->folder, *impl_->store, std::move(std::get<5>(command)), conn); break;
    case 6: answer = std::string("not supported now"); break;
    case 7: answer = co_await run_sn_conn_status(*stack, impl_->limits, std::get<7>(command), conn); break;
    default: answer = co_await run_bench_datagram(*stack, impl_->limits, std::move(std::get<8>(command)), conn); break;
  }
  if (answer) co_await conn->write(std::move(*answer));
}

}  // namespace vesk_wuq::debug
