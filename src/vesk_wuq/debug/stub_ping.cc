// The console's ping and test commands, and the datagram bench.
#include "vesk_wuq/debug/stub_commands.h"

#include <openssl/evp.h>

#include <random>

#include <fmt/format.h>

#include "vesk_base/base/time.h"
#include "vesk_base/base/try.h"
#include "vesk_wuq/debug/await.h"

namespace vesk_wuq::debug::internal {

namespace {

// Runs of 10 equal random bytes: a payload whose corruption shows in its digest.
Bytes rand_data_gen(size_t len) {
  thread_local std::mt19937 rng(std::random_device{}());
  Bytes out(len);
  for (size_t i = 0; i < len; i += 10) {
    std::fill(out.begin() + i, out.begin() + std::min(len, i + 10), static_cast<uint8_t>(rng()));
  }
  return out;
}

std::array<uint8_t, 16> md5(ByteSpan data) {
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  if (kMd5 != nullptr) (void)EVP_Digest(data.data(), data.size(), out.data(), &n, kMd5, nullptr);
  return out;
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

}  // namespace

Task<Answer> run_test(Conn conn) {
  co_await conn->write("hello\r\n");
  co_await conn->write("wuq\r\n");
  co_return std::nullopt;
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

}  // namespace vesk_wuq::debug::internal
