// links: vesk_wuq
// The super-node client's box handler over any mix of packages read from arbitrary bytes, with a
// call in progress and a ping client connecting, so that answers with a matching sequence reach
// their sessions: nothing the network sends may crash it, and a box either is handled whole or
// fails at its first foreign package.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/sn/client/ping/client.h"

using namespace vesk_wuq;
using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::Endpoint;

namespace {
// Both sends succeed with a count of zero and drop what they are given, so a box the client sends
// through this writer opens no socket and its caller sees no error.
class Writer final : public udp::UdpPacketWriter {
 public:
  Endpoint local() const override { return Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1); }
  ZarvyResult<size_t> send_box_to(const protocol::PackageBoxEncodeContext&, const protocol::PackageBox&,
                                  const Endpoint&) override {
    return size_t{0};
  }
  ZarvyResult<size_t> send_raw_data_to(const MixAesKey&, vesk_base::MutByteSpan, const Endpoint&) override {
    return size_t{0};
  }
  std::string to_string() const override { return "Writer"; }
};

// The tag is the first byte of an otherwise zero seed, so tags 1 and 2 give the two devices
// different unique ids. Both list the same UDP endpoint, port 9, which the fuzz entry also uses as
// the sender's address.
vesk_base::Device make_device(const vesk_base::PrivateKey& key, uint8_t tag) {
  uint8_t seed[16] = {tag};
  vesk_base::Device d = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(seed),
                                                  {Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 9)},
                                                  {}, {}, key.public_key(), vesk_base::Area(), 0)
                            .build();
  // The device is signed with its own key, the one whose public half it carries. The result is
  // dropped, so a failed signing would still return the device.
  vesk_base::RsaCPUObjectSigner signer(key.public_key(), key);
  (void)vesk_base::sign_and_set_named_object(signer, d, vesk_base::SignatureSource::ref_index(0));
  return d;
}

// Members are initialized in declaration order, and later ones read earlier ones: the devices need
// their keys, id is taken from device, and store copies in key and device. Moving a key below its
// device would read it before it is constructed.
struct World : SnCallStack {
  vesk_base::PrivateKey key = vesk_base::PrivateKey::generate_secp256k1();
  vesk_base::PrivateKey sn_key = vesk_base::PrivateKey::generate_secp256k1();
  vesk_base::Device device = make_device(key, 1);
  vesk_base::Device sn_device = make_device(sn_key, 2);
  DeviceId id = *device.desc_device_id();
  Keystore store{key, device, std::make_shared<vesk_base::RsaCPUObjectSigner>(key.public_key(), key), KeystoreConfig{}};
  // Mutable because the const accessors below hand out non-const references to the two caches.
  mutable DeviceCache cache{DeviceCacheConfig{}, vesk_base::real_clock()};
  mutable SnCache sn_cache_;
  SnCallConfig config;
  UdpWriter writer = std::make_shared<Writer>();

  const DeviceId& local_id() const override { return id; }
  const Keystore& keystore() const override { return store; }
  DeviceCache& device_cache() const override { return cache; }
  SnCache& sn_cache() const override { return sn_cache_; }
  const SnCallConfig& call_config() const override { return config; }
  Device call_peer_info() const override { return device; }
  std::vector<DeviceId> active_proxies() const override { return {}; }
  std::vector<UdpWriter> udp_interfaces() const override { return {writer}; }
  void send_box_mult(const protocol::PackageBox&, const UdpSendPairs&) const override {}
};

struct Fixture {
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<ClientManager> manager;
  std::shared_ptr<CallSessions> call;
  Fixture() {
    DeviceId sn = *world->sn_device.desc_device_id();
    // The call below names the super node by id alone, so its device is put in the cache before
    // the call starts.
    world->cache.add_static(sn, world->sn_device);
    manager = ClientManager::create(world, world->device);
    auto c = manager->call()->call(std::nullopt, {sn}, world->id, [](const protocol::SnCall&) {
      return ZarvyResult<Bytes>(Bytes{1});
    });
    if (c) {
      // Held by the fixture, so the sessions outlive this constructor and are still there when
      // boxes arrive.
      call = *c;
      call->next([](auto) {});
    }
    auto ping = PingClient::create(world, std::make_shared<TempSeqGenerator>(1), PingClientTimes{}, world->device,
                                   world->sn_device);
    manager->ping()->set_client(ping);
    ping->wait_online([](auto) {});
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  // Built once, on the first input, and then shared: sessions and caches carry over from one input
  // to the next, so a crash may depend on earlier inputs. The keys are generated anew in each
  // process.
  static Fixture f;
  auto packages = protocol::protocol_internal::decode_packages(ByteSpan(data, size), nullptr, false);
  if (!packages) return 0;
  // The box carries the id of the super node that the call and the ping client were set up with.
  // An empty package list is not filtered out and goes to the handler as well.
  protocol::PackageBox box(*f.world->sn_device.desc_device_id(), MixAesKey{});
  box.packages = std::move(*packages);
  (void)f.manager->on_udp_package_box(
      udp::UdpPackageBox{box, f.world->writer, Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, 9}), 9)});
  // Runs after each decoded box, even one the handler refused, so timers also work on whatever
  // state that box left. It takes the real time, so timing can differ between runs of the same
  // input.
  f.manager->on_time_escape(vesk_base::zarvy_time_now());
  return 0;
}
