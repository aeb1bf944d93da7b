// links: vesk_wuq vesk_wuq_testing OpenSSL::SSL OpenSSL::Crypto
// The TCP stream carrier moving 64 MiB one way over a loopback TCP connection, beside its peer:
// a plain socket pair doing the same AES-256-CBC records (the same batch of up to 257 records
// per send, decrypted straight from the socket's bytes), and as figures bare kernel TCP between
// two threads and iperf3 (server and client processes on the same cores, `-C cubic`, the rate
// it reports; skipped with the reason printed when iperf3 is missing).
// The carrier encrypts a large batch's records on the process's record cipher pool (its
// workers are `cipher_workers`, beside the writing thread), so the plain records run twice:
// serial, on one core as before, and with the same pool cutting each batch the same way.
// Counters: each one's MB/s, and the carrier's ratio to the serial plain records and to the
// parallel ones (goal at least 0.8).
// Then 256 MiB one way over the carrier beside its peer: a TLS 1.3 copy written with OpenSSL
// directly (AES-256-GCM, SSL_write and SSL_read of 16 KiB on a loopback socket pair, the
// handshake outside the time), each with its CPU seconds per GB, both ends together.
// Then the small exchange both ways: a 100-byte request answered with 100 bytes, read through
// a read that asks for more than arrived (it waits the 200 ms read time-out) and through a read
// of what is readable (as the HTTP adaptor reads), beside a plain TCP round trip.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "iperf3.h"
#include "process_cpu.h"
#include "tls_peer.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/alarm.h"
#include "vesk_wuq/interface/tcp/stream_io.h"
#include "vesk_wuq/stream/tcp/stream.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/tcp_pair.h"

namespace {

using namespace vesk_wuq;
using vesk_wuq::interface::tcp::stream_io;
using vesk_wuq::interface::tcp::shared_cipher_pool;
using testing::tcp_pair;
using vesk_base::UniqueFd;
using Clock = std::chrono::steady_clock;


bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

const size_t kBytes = 64u << 20;

double carrier_seconds(const Bytes& data) {
  vesk_runtime::WorkerAlarmFactory alarms;
  const AesKey key = AesKey::random();
  auto [x, y] = tcp_pair();
  auto a = *TcpStream::create({}, stream_io(std::move(x)), key, {}, alarms, {}, {});
  auto b = *TcpStream::create({}, stream_io(std::move(y)), key, {}, alarms, {}, {});
  const auto t0 = Clock::now();
  std::thread writer([&] { (void)testing::write_all(*a, data); });
  Bytes buf(256 * 1024);
  size_t got = 0;
  while (got < data.size()) {
    auto n = testing::read_some(*b, buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  a->shutdown_both();
  b->shutdown_both();
  return got == data.size() ? s : -1;
}

// The same records, no queue, ring or threads of ours: encrypt a batch, send it, decrypt what
// arrives into one buffer. With a `pool`, each batch is encrypted on it as the carrier's is.
double plain_records_seconds(const Bytes& data, RecordCipherPool* pool) {
  const AesKey key = AesKey::random();
  auto [x, y] = tcp_pair();
  const size_t batch = 257 * 2048;
  const auto t0 = Clock::now();
  std::thread writer([&, fd = x.get()] {
    Bytes records(257 * record_slot(2048));
    RecordEncoder enc(key, 2048, pool);
    for (size_t at = 0; at < data.size(); at += batch) {
      auto n = enc.encode(records, 0, ByteSpan(data).subspan(at, std::min(batch, data.size() - at)));
      if (!n || !send_all(fd, records.data(), *n)) return;
    }
    ::shutdown(fd, SHUT_WR);
  });
  RecordDecoder dec(key, 2048);
  Bytes in(64 * 1024), out(1 << 20);
  size_t got = 0, pos = 0;
  for (;;) {
    ssize_t k = ::recv(y.get(), in.data(), in.size(), 0);
    if (k <= 0) break;
    (void)dec.push(ByteSpan(in.data(), size_t(k)), [&](ByteSpan p) {
      if (pos + p.size() > out.size()) pos = 0;
      std::memcpy(out.data() + pos, p.data(), p.size());
      pos += p.size();
      got += p.size();
    });
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return got == data.size() ? s : -1;
}

double kernel_seconds(const Bytes& data) {
  auto [x, y] = tcp_pair();
  const auto t0 = Clock::now();
  std::thread writer([&, fd = x.get()] {
    send_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  Bytes in(256 * 1024);
  size_t got = 0;
  for (;;) {
    ssize_t k = ::recv(y.get(), in.data(), in.size(), 0);
    if (k <= 0) break;
    got += size_t(k);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return got == data.size() ? s : -1;
}

// A loopback port free at the time of asking, for a server that takes its port by number.
int free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

// iperf3 moving `bytes` one way over loopback with cubic.
Iperf3Result iperf3_mbps(size_t bytes) {
  const int port = free_port();
  if (port < 0) return {0, "no free loopback port"};
  return iperf3_mbps(bytes, Iperf3Place{"127.0.0.1", port, {}, {}});
}

void BM_TcpStreamThroughput(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Bytes data(kBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  RecordCipherPool& pool = shared_cipher_pool();
  double ours = 0, peer = 0, parallel_peer = 0, kernel = 0;
  for (auto _ : state) {
    const double a = carrier_seconds(data), b = plain_records_seconds(data, nullptr),
                 p = plain_records_seconds(data, &pool), c = kernel_seconds(data);
    if (a < 0 || b < 0 || p < 0 || c < 0) return state.SkipWithError("transfer incomplete");
    ours += a;
    peer += b;
    parallel_peer += p;
    kernel += c;
  }
  const double n = double(state.iterations()) * double(kBytes) / 1e6;
  state.counters["cipher_workers"] = double(pool.workers());
  state.counters["ours_MBps"] = n / ours;
  state.counters["plain_records_MBps"] = n / peer;
  state.counters["plain_records_parallel_MBps"] = n / parallel_peer;
  state.counters["kernel_tcp_MBps"] = n / kernel;
  state.counters["ratio"] = peer / ours;
  state.counters["ratio_parallel_peer"] = parallel_peer / ours;
  // Outside the timed loop: iperf3 reports its own rate.
  double iperf = 0;
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    const Iperf3Result r = iperf3_mbps(kBytes);
    if (!r.skipped.empty()) {
      std::fprintf(stderr, "iperf3 figure skipped: %s\n", r.skipped.c_str());
      break;
    }
    iperf += r.mbps;
    ++runs;
  }
  if (runs > 0) {
    state.counters["iperf3_cubic_MBps"] = iperf / runs;
    state.counters["ratio_to_iperf3"] = (n / ours) / (iperf / runs);
  }
  state.SetLabel(
      "peers: plain AES-256-CBC records on a socket pair, same batches, serial and on the same cipher pool; "
      "figures: bare kernel TCP, iperf3 -C cubic");
}
BENCHMARK(BM_TcpStreamThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A TLS 1.3 server and client context for the copy peer: an ECDSA P-256 certificate made once,
// AES-256-GCM the only suite, no tickets.
struct TlsContexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  TlsContexts() {
    server = vesk_bench::tls13_server_context("EC");
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    for (SSL_CTX* c : {server, client}) {
      if (SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384") != 1) std::abort();
    }
  }
  ~TlsContexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

// `data` written by one thread with SSL_write in 16 KiB pieces and read by another with SSL_read
// of 16 KiB; the seconds from the first write to the last byte read, -1 when it failed.
double tls_copy_seconds(const Bytes& data) {
  static TlsContexts ctx;
  auto [x, y] = tcp_pair();
  SSL* w = SSL_new(ctx.server);
  SSL* r = SSL_new(ctx.client);
  SSL_set_fd(w, x.get());
  SSL_set_fd(r, y.get());
  bool accepted = false;
  std::thread accept([&] { accepted = SSL_accept(w) == 1; });
  const bool connected = SSL_connect(r) == 1;
  accept.join();
  double s = -1;
  if (accepted && connected && std::string(SSL_get_cipher_name(r)) == "TLS_AES_256_GCM_SHA384") {
    constexpr size_t kPiece = 16 * 1024;
    const auto t0 = Clock::now();
    std::thread writer([&] {
      for (size_t at = 0; at < data.size(); at += kPiece) {
        if (SSL_write(w, data.data() + at, int(std::min(kPiece, data.size() - at))) <= 0) return;
      }
    });
    Bytes buf(kPiece);
    size_t got = 0;
    while (got < data.size()) {
      const int n = SSL_read(r, buf.data(), int(buf.size()));
      if (n <= 0) break;
      got += size_t(n);
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    if (got == data.size()) s = took;
  }
  SSL_free(w);
  SSL_free(r);
  return s;
}

const size_t kLargeBytes = 256u << 20;

const Bytes& large_data() {
  static const Bytes data = [] {
    Bytes d(kLargeBytes);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 2654435761u >> 13);
    return d;
  }();
  return data;
}

void large_copy(benchmark::State& state, double (*copy)(const Bytes&)) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const Bytes& data = large_data();
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = self_cpu_seconds();
    const double s = copy(data);
    cpu += self_cpu_seconds() - cpu0;
    if (s < 0) return state.SkipWithError("transfer incomplete");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLargeBytes));
  state.counters["cpu_s_per_gb"] = cpu / (double(state.iterations() * kLargeBytes) / 1e9);
}

void BM_TcpStream256_ours(benchmark::State& state) { large_copy(state, carrier_seconds); }
void BM_TcpStream256_peer(benchmark::State& state) {
  state.SetLabel("peer: TLS 1.3 with OpenSSL directly, AES-256-GCM, SSL_write/SSL_read of 16 KiB");
  large_copy(state, tls_copy_seconds);
}
BENCHMARK(BM_TcpStream256_ours)->Name("BM_TcpStream_256MiB/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpStream256_peer)->Name("BM_TcpStream_256MiB/peer")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One full batch (257 records of 2,048 bytes) cut into records, on the writing thread alone and
// with the process's record cipher pool, and the receiving side's serial decryption of it: where
// the carrier's bound lies once kernel TCP is faster than one core's AES-256-CBC.
void BM_TcpRecordBatchCrypto(benchmark::State& state) {
  const AesKey key = AesKey::random();
  Bytes data(257 * 2048), records(257 * record_slot(2048));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  RecordCipherPool& pool = shared_cipher_pool();
  RecordEncoder serial(key, 2048), parallel(key, 2048, &pool);
  RecordDecoder dec(key, 2048);
  double t_serial = 0, t_parallel = 0, t_decode = 0;
  size_t sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const size_t n = *serial.encode(records, 0, data);
    const auto t1 = Clock::now();
    (void)parallel.encode(records, 0, data);
    const auto t2 = Clock::now();
    (void)dec.push(ByteSpan(records).first(n), [&](ByteSpan p) { sink += p.size(); });
    const auto t3 = Clock::now();
    t_serial += std::chrono::duration<double>(t1 - t0).count();
    t_parallel += std::chrono::duration<double>(t2 - t1).count();
    t_decode += std::chrono::duration<double>(t3 - t2).count();
  }
  benchmark::DoNotOptimize(sink);
  const double mb = double(state.iterations()) * double(data.size()) / 1e6;
  state.counters["cipher_workers"] = double(pool.workers());
  state.counters["encrypt_serial_MBps"] = mb / t_serial;
  state.counters["encrypt_parallel_MBps"] = mb / t_parallel;
  state.counters["decrypt_MBps"] = mb / t_decode;
  state.counters["parallel_to_serial"] = t_serial / t_parallel;
  state.SetLabel("peer: the same batch through the serial encoder on the calling thread");
}
BENCHMARK(BM_TcpRecordBatchCrypto)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One 100-byte request and its 100-byte answer, `rounds` times.
void BM_TcpStreamSmallExchange(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const bool readable_first = state.range(0) != 0;
  vesk_runtime::WorkerAlarmFactory alarms;
  const AesKey key = AesKey::random();
  double ours = 0, plain = 0;
  const int rounds = readable_first ? 200 : 5;
  for (auto _ : state) {
    auto [x, y] = tcp_pair();
    auto a = *TcpStream::create({}, stream_io(std::move(x)), key, {}, alarms, {}, {});
    auto b = *TcpStream::create({}, stream_io(std::move(y)), key, {}, alarms, {}, {});
    Bytes msg(100, 7), buf(4096);
    auto read_one = [&](TcpStream& s) {
      if (readable_first) {
        auto n = testing::block<size_t>([&](Waker w) { return s.poll_readable(std::move(w)); });
        return testing::read_some(s, MutByteSpan(buf).first(std::min(buf.size(), n ? *n : 1)));
      }
      return testing::read_some(s, buf);  // asks for 4096, gets 100 after the read time-out
    };
    std::thread echo([&] {
      for (int i = 0; i < rounds; ++i) {
        if (!read_one(*b)) return;
        (void)testing::write_all(*b, msg);
      }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      (void)testing::write_all(*a, msg);
      (void)read_one(*a);
    }
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    echo.join();
    a->shutdown_both();
    b->shutdown_both();

    auto [p, q] = tcp_pair();
    std::thread pecho([&, fd = q.get()] {
      uint8_t tmp[100];
      for (int i = 0; i < rounds; ++i) {
        if (::recv(fd, tmp, 100, MSG_WAITALL) != 100) return;
        send_all(fd, tmp, 100);
      }
    });
    const auto t1 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      send_all(p.get(), msg.data(), 100);
      ::recv(p.get(), buf.data(), 100, MSG_WAITALL);
    }
    plain += std::chrono::duration<double>(Clock::now() - t1).count();
    pecho.join();
  }
  const double n = double(state.iterations()) * rounds;
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["plain_tcp_us"] = plain / n * 1e6;
  state.counters["ratio"] = plain / ours;
  state.SetLabel("peer: the same 100-byte request and answer over a plain loopback TCP socket pair");
}
BENCHMARK(BM_TcpStreamSmallExchange)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
