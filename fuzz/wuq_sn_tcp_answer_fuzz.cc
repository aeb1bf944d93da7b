// links: vesk_wuq
// The TCP call's answer reader: a frame read from arbitrary bytes, opened as a later box under a
// known key, and read for its SnCallResp; whatever arrives gives a device or an error.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_wuq/stack/sn_tcp_call.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static const MixAesKey key{vesk_base::AesKey::random(), vesk_base::AesKey::random()};
  static const vesk_base::DeviceId sn = *vesk_base::DeviceId::from_str("5aSixgLoYdhbRd6c4AqhtaJnu3sP4qX9VXmMPbvNK9ny");
  vesk_base::ByteSpan in(data, size);
  auto frame = interface::tcp::read_tcp_frame(in, interface::tcp::kMaxBoxLen);
  if (!frame || frame->kind != interface::tcp::TcpFrame::Kind::Box) return 0;
  vesk_base::Bytes work(frame->body.size() + 64);
  // Encrypted under the key, as a super node would send it, and as it arrives.
  for (bool encrypt : {true, false}) {
    vesk_base::ByteSpan body = frame->body;
    vesk_base::Bytes sealed;
    if (encrypt) {
      auto decoded = protocol::protocol_internal::decode_packages(body, nullptr, false);
      if (!decoded) continue;
      protocol::PackageBox box(sn, key);
      box.packages = std::move(*decoded);
      sealed.resize(interface::tcp::kFrameHeaderLen + interface::tcp::kMaxBoxLen);
      auto rest = interface::tcp::encode_tcp_later_box(box, sealed);
      if (!rest) continue;
      sealed.resize(sealed.size() - rest->size());
      body = sealed;
    }
    auto box = interface::tcp::decode_tcp_later_box(body, interface::tcp::OtherBoxDecodeContext{sn, key, false, work});
    if (box) (void)SnTcpCall::read_answer(*box);
  }
  return 0;
}
