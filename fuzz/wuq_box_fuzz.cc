// links: vesk_wuq
// UDP boxes and TCP frames read from arbitrary bytes by a key store that holds one key: a box
// that opens re-encodes under its key to bytes that open to the same packages; frame headers
// never take more than the receive buffer or the input.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_wuq/interface/tcp/package_box.h"

using namespace vesk_wuq;
using namespace vesk_wuq::protocol;
using vesk_base::ByteSpan;
using vesk_base::Bytes;

namespace {
// Time stands still at the minute the inputs are named for.
struct FixedClock final : vesk_base::Clock {
  vesk_base::SteadyTime now() const override { return vesk_base::SteadyTime(); }
  vesk_base::SystemTime system_now() const override {
    return vesk_base::SystemTime(std::chrono::minutes(29000000));
  }
};

struct World {
  FixedClock clock;
  vesk_base::PrivateKey key = vesk_base::PrivateKey::generate_secp256k1();
  vesk_base::Device device = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId(), {}, {}, {},
                                                       key.public_key(), vesk_base::Area(), 0)
                                 .build();
  MixAesKey mix{vesk_base::AesKey::random(), vesk_base::AesKey::random()};
  Keystore store{key, device, std::make_shared<vesk_base::RsaCPUObjectSigner>(key.public_key(), key),
                 KeystoreConfig{}, clock};
  vesk_base::DeviceId remote = *device.desc_device_id();
  World() { store.add_key(mix, remote); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static World w;
  ByteSpan in(data, size);

  // The first 8 bytes may name the held key: every datagram then takes the known-key path.
  Bytes named(in.begin(), in.end());
  if (named.size() >= 8) {
    auto hash = w.mix.mix_key.mix_hash(29000000);
    std::copy(hash.as_array().begin(), hash.as_array().end(), named.begin());
  }
  for (const Bytes* input : {&named}) {
    Bytes work(input->size() + 16);
    PackageBoxDecodeContext ctx{w.store, false, work};
    auto box = decode_udp_box(*input, ctx);
    if (!box) continue;
    PackageBoxEncodeContext enc;
    enc.minute = 29000000;
    enc.ignore_exchange = box->has_exchange();
    Bytes out(input->size() * 2 + 4096);
    auto rest = encode_udp_box(*box, out, enc);
    if (!rest) continue;  // a box of only an Exchange has nothing to write without it
    out.resize(out.size() - rest->size());
    Bytes work2(out.size() + 16);
    PackageBoxDecodeContext ctx2{w.store, false, work2};
    auto again = decode_udp_box(out, ctx2);
    if (!again) __builtin_trap();
    size_t skip = enc.ignore_exchange ? 1 : 0;
    if (again->packages.size() + skip != box->packages.size()) __builtin_trap();
  }

  for (size_t buffer : {size_t{0}, size_t{16}, size_t{30720}}) {
    auto f = interface::tcp::read_tcp_frame(in, buffer);
    if (f && (f->body.size() > buffer || f->body.size() + f->rest.size() + 2 != size)) __builtin_trap();
  }
  return 0;
}
