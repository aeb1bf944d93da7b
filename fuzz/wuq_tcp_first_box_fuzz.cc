// links: vesk_wuq vesk_wuq_testing
// Bytes from a TCP peer, written into a socket pair in cuts the input chooses, read back by a
// task as frames (a frame longer than the 30,720-byte buffer is refused before its body is read) and each
// box frame opened as a connection's first box: errors or whole frames, never a read past the
// buffer, a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_runtime/alarm.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/async_io.h"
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

vesk_runtime::Task<ZarvyResult<void>> read_frames(boost::asio::ip::tcp::socket& s, const Receiver& r,
                                                  vesk_base::AlarmFactory& alarms) {
  vesk_base::Bytes buf(interface::tcp::kFirstBoxBuffer);
  for (int frames = 0; frames < 64; ++frames) {
    auto f = co_await interface_internal::read_frame_async(s, buf, alarms, std::chrono::seconds(1));
    if (!f) break;
    if (f->body.size() > buf.size() || (f->body.size() && f->body.data() != buf.data())) __builtin_trap();
    if (!f->raw) (void)interface::tcp::open_first_box(f->body, r);
  }
  co_return ZarvyResult<void>{};
}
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
  // Read as the listener reads a first box: by a task on a worker, each frame within a time-out.
  const vesk_runtime::Executor ex = vesk_runtime::next_executor();
  auto socket = interface_internal::adopt_socket(ex, vesk_base::UniqueFd(sv[1]));
  if (!socket) {
    ::close(sv[0]);
    return 0;
  }
  vesk_runtime::WorkerAlarmFactory alarms;
  (void)vesk_runtime::spawn_on(ex, read_frames(*socket, receiver, alarms)).wait();
  ::close(sv[0]);
  return 0;
}
