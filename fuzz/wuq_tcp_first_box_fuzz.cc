// links: vesk_wuq vesk_wuq_testing
// Bytes from a TCP peer, written into a socket pair in cuts the input chooses, read back as
// frames (a frame longer than the 30,720-byte buffer is refused before its body is read) and each
// box frame opened as a connection's first box: errors or whole frames, never a read past the
// buffer, a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/testing/test_devices.h"

using namespace vesk_wuq;

namespace {
struct Receiver : interface::tcp::TcpReceiver {
  testing::TestDevice dev = testing::secp_device(2);
  Keystore store{dev.key, dev.device, dev.signer, KeystoreConfig{}};
  const Keystore& keystore() const override { return store; }
  const DeviceId& local_id() const override { return dev.id; }
  ZarvyResult<void> on_tcp_interface(std::shared_ptr<interface::tcp::AcceptInterface>,
                                     protocol::PackageBox) override {
    return {};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static Receiver receiver;
  if (size < 1 || size > 60000) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int on = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &on, sizeof(on));
  // Cuts of 1 to 16 bytes, as the first byte says: the reader sees them merged or not.
  size_t cut = 1 + data[0] % 16;
  for (size_t at = 1; at < size; at += cut) (void)::send(sv[0], data + at, std::min(cut, size - at), MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  vesk_base::Bytes buf(interface::tcp::kFirstBoxBuffer);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int frames = 0; frames < 64; ++frames) {
    auto f = interface_internal::read_frame(sv[1], buf, deadline);
    if (!f) break;
    if (f->body.size() > buf.size() || (f->body.size() && f->body.data() != buf.data())) __builtin_trap();
    if (!f->raw) (void)interface::tcp::open_first_box(f->body, receiver);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
