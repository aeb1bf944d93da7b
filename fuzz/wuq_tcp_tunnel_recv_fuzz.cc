// links: vesk_wuq vesk_wuq_testing
// A confirmed TCP connection's peer: the input is cut into records, each sent as a box frame whose
// packages are the record encrypted under the connection's key, or as a raw frame, or as bare
// bytes (any header, any length), written into a socket pair in cuts the input chooses. The
// receive side reads frames into its 30,720-byte buffer, opens boxes in place and hands them to an
// Active TCP tunnel's dispatch: errors or handled packages, never a read past the buffer, a crash
// or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/tcp.h"

using namespace vesk_wuq;

namespace {

struct Io : tcp::TunnelIo {
  void connect(tcp::ConnectRequest, std::function<void(ZarvyResult<tcp::Confirmed>)>) override {}
  void reverse_connect(std::shared_ptr<tcp::Tunnel>, std::function<void(ZarvyResult<void>)>) override {}
  void confirm_accept(std::shared_ptr<tcp::AcceptedConnection>, std::vector<protocol::DynamicPackage>,
                      std::function<void(ZarvyResult<std::shared_ptr<tcp::PackageConnection>>)>) override {}
  void run(std::shared_ptr<tcp::Tunnel>, std::shared_ptr<tcp::PackageConnection>) override {}
};

struct Link : tcp::TunnelContainerLink, TunnelOwner, std::enable_shared_from_this<Link> {
  testing::TestDevice local = testing::secp_device(2);
  testing::TestDevice remote = testing::secp_device(1);
  Keystore store{local.key, local.device, local.signer, KeystoreConfig{}};
  TunnelContainerConfig cfg;
  const DeviceId& remote_id() const override { return remote.id; }
  const TunnelContainerConfig& config() const override { return cfg; }
  vesk_base::Device remote_device() const override { return remote.device; }
  vesk_base::Device answer_device() const override { return local.device; }
  TempSeq generate_sequence() override { return TempSeq(1); }
  const Keystore* tcp_keystore() const override { return &store; }
  ZarvyResult<OnPackageResult> on_tcp_handshake(const protocol::DynamicPackage&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_package(const protocol::DynamicPackage&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_accepted_connection(const protocol::DynamicPackage&,
                                                      std::shared_ptr<tcp::AcceptedConnection>) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<void> on_raw_data(ByteSpan, const DynamicTunnel&) override { return {}; }
  void sync_tunnel_state(const DynamicTunnel&, TunnelState, TunnelState) override {}
  std::shared_ptr<TunnelOwner> clone_as_tunnel_owner() override { return shared_from_this(); }
};

// As the tunnel's receive loop reads and hands on.
vesk_runtime::Task<ZarvyResult<void>> receive_frames(std::shared_ptr<interface::tcp::PackageInterface> conn,
                                                     std::shared_ptr<tcp::Tunnel> tunnel) {
  vesk_base::Bytes buf(tcp::kTcpBufferSize);
  for (int frames = 0; frames < 256; ++frames) {
    auto got = co_await conn->receive_async(buf);
    if (!got) break;
    if (got->is_raw()) {
      vesk_base::ByteSpan raw = got->raw();
      if (raw.size() > buf.size() || raw.data() < buf.data() || raw.data() + raw.size() > buf.data() + buf.size()) {
        __builtin_trap();
      }
      // With the frames read ahead behind it, as the receive loop hands them on.
      std::array<vesk_base::ByteSpan, 64> run;
      run[0] = raw;
      const size_t n = 1 + conn->take_buffered_raw(std::span<vesk_base::ByteSpan>(run).subspan(1));
      for (size_t i = 1; i < n; ++i) {
        if (run[i].empty() || run[i].size() > 0xFFFF) __builtin_trap();
      }
      tunnel->on_raw(conn, std::span<const vesk_base::ByteSpan>(run.data(), n));
    } else {
      tunnel->on_box(conn, got->box());
    }
  }
  co_return ZarvyResult<void>{};
}

void put_header(vesk_base::Bytes& out, uint16_t h) {
  out.push_back(static_cast<uint8_t>(h >> 8));
  out.push_back(static_cast<uint8_t>(h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static vesk_base::testing::ManualClock clock;
  static auto link = std::make_shared<Link>();
  static const MixAesKey key{vesk_base::AesKey::random(), vesk_base::AesKey::random()};
  if (size < 2 || size > 60000) return 0;

  // The stream the peer writes: records of [kind, length, bytes].
  vesk_base::Bytes stream;
  size_t at = 1;
  while (at + 2 <= size && stream.size() < 100000) {
    const uint8_t kind = data[at] % 3;
    const size_t len = std::min<size_t>(data[at + 1] * 8u, size - at - 2);
    vesk_base::ByteSpan rec(data + at + 2, len);
    at += 2 + len;
    if (kind == 0) {  // a box: the record's bytes as its encrypted packages
      vesk_base::Bytes body(rec.begin(), rec.end());
      body.resize(body.size() + 32);
      auto n = key.enc_key.inplace_encrypt(body, rec.size());
      if (!n) continue;
      put_header(stream, static_cast<uint16_t>(*n));
      stream.insert(stream.end(), body.begin(), body.begin() + static_cast<long>(*n));
    } else if (kind == 1 && !rec.empty()) {  // raw data
      put_header(stream, static_cast<uint16_t>(0x8000 + std::min<size_t>(rec.size(), 0x7FFF)));
      stream.insert(stream.end(), rec.begin(), rec.end());
    } else {  // bare bytes: any header the peer likes
      stream.insert(stream.end(), rec.begin(), rec.end());
    }
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  const size_t cut = 1 + data[0] % 64;
  // Nothing reads until the whole stream is written: tiny cuts each cost the socket a whole
  // buffer of its room, so a write that would block ends the stream there instead of hanging.
  for (size_t i = 0; i < stream.size(); i += cut) {
    if (::send(sv[0], stream.data() + i, std::min(cut, stream.size() - i), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  ::shutdown(sv[0], SHUT_WR);

  const Endpoint ep(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1);
  auto conn = std::make_shared<interface::tcp::PackageInterface>(sv[1], ep, ep, link->remote.id, key);
  auto tunnel = tcp::Tunnel::create(link, link, std::make_shared<Io>(), EndpointPair(ep, ep), clock);
  tunnel->active_with_interface(tcp::Established{1, conn, TempSeq(1)});
  // Read as the tunnel's receive loop reads: by a task on the worker the connection is adopted onto.
  const vesk_runtime::Executor ex = vesk_runtime::next_executor();
  if (!conn->adopt(ex)) __builtin_trap();
  // The peer's stream ends where the input does: a frame left whole or cut ends the reads.
  (void)vesk_runtime::spawn_on(ex, vesk_runtime::timeout(std::chrono::seconds(2), receive_frames(conn, tunnel))).wait();
  tunnel->reset();
  ::close(sv[0]);
  return 0;
}
