// links: vesk_wuq vesk_wuq_testing vesk_base_testing
// The command port of a whole named-data service: datagrams of port 1 from devices with a
// tunnel container (whose channels the manager makes on demand) and from one without, between
// timer ticks on a manual clock. The service holds one chunk, has one download running to a
// known device, and its containers have no tunnel, so every answer and piece it tries to send
// fails the way a dead network does. Each datagram is either raw bytes or a well-formed
// Interest or RespInterest whose fields the input picks (the stored chunk, the running
// session's id, any error code), then cut or flipped. Every input is refused or handled, and
// the download still ends within the time its resend rule allows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/ndn/stack.h"
#include "vesk_wuq/testing/lone_stack.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "wuq_fuzz_common.h"

using namespace vesk_wuq;
using namespace vesk_wuq::ndn;
using vesk_base::Bytes;
using vesk_wuq::testing::LoneStack;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

namespace {

class NoRoute final : public DatagramRoute {
 public:
  ZarvyResult<void> send_datagram(const protocol::Datagram&, const DeviceId&, bool) override {
    return ZarvyError(ZarvyErrorCode::NotConnected, "pending on building tunnel");
  }
};

struct World {
  std::shared_ptr<LoneStack> stack = std::make_shared<LoneStack>();
  std::shared_ptr<TunnelManager> tunnels = TunnelManager::create(stack, TunnelContainerConfig{});
  NoRoute route;
  std::shared_ptr<DatagramManager> datagrams = DatagramManager::create(DatagramConfig{}, route, stack->clock);
  std::deque<std::function<void()>> jobs;
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<NdnService> service;
  std::vector<TestDevice> devices{secp_device(11), secp_device(12), secp_device(13)};
  std::vector<TunnelGuard> guards;

  World() {
    for (const auto& d : devices) guards.push_back(tunnels->create_container(d.device.desc));
    devices.push_back(secp_device(14));  // no container: its datagrams make no channel
    auto opened = NdnService::open(NdnService::Parts{NdnConfig{}, stack->clock,
                                                     [this](std::function<void()> j) { jobs.push_back(std::move(j)); },
                                                     "local", tunnels, *datagrams, store->clone_as_reader(), nullptr});
    if (!opened) __builtin_trap();
    service = *opened;
  }
  void pump() {
    for (int i = 0; i < 10000 && !jobs.empty(); ++i) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  void tick(std::chrono::milliseconds step) {
    stack->clock.advance(step);
    service->on_time_escape(zarvy_now(stack->clock));
    pump();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  World w;
  auto [stored, stored_bytes] = vesk_wuq::testing::random_chunk(5000, 1);
  w.store->add(stored, std::make_shared<const Bytes>(stored_bytes));
  auto [wanted, wanted_bytes] = vesk_wuq::testing::random_chunk(3000, 2);
  (void)wanted_bytes;

  auto channel = w.service->channel_manager().create_channel(w.devices[0].device.desc);
  if (!channel) __builtin_trap();
  ChunkCache cache = w.service->chunk_manager().create_cache(wanted);
  w.pump();
  DownloadSource source{w.devices[0].id, nullptr, *ChunkCodecDesc::stream().fill_values(wanted)};
  auto session = (*channel)->download(wanted, source, cache.stream(), std::nullopt, std::nullopt);
  if (!session) __builtin_trap();
  const auto started = w.stack->clock.now();
  (*session)->start();
  channel->reset();  // the session holds it, as a downloader's would
  const TempSeq live = (*session)->session_id();

  wuq_fuzz::InputReader in{data, size};
  while (in.n > 0) {
    const uint8_t how = in.byte();
    const TestDevice& from = w.devices[how & 3];
    const ChunkId& chunk = (how & 0x04) ? stored : wanted;
    const TempSeq seq = (how & 0x08) ? live : TempSeq(in.u32());
    std::array<uint8_t, kCommandBufferLen> buf{};
    std::optional<TempSeq> sequence;
    Bytes body;
    switch ((how >> 4) & 3) {
      case 0: {
        Interest i{seq, chunk, (how & 0x40) ? ChunkCodecDesc::stream() : ChunkCodecDesc::unknown(), std::nullopt,
                   std::nullopt, std::nullopt};
        auto rest = i.raw_encode_with_context(buf, sequence);
        if (!rest) __builtin_trap();
        body.assign(buf.begin(), buf.end() - static_cast<ptrdiff_t>(rest->size()));
        break;
      }
      case 1: {
        const auto code = ZarvyErrorCode::from_u16(uint16_t(in.byte()));
        RespInterest r{seq, chunk, code, std::nullopt, std::nullopt, std::nullopt};
        auto rest = r.raw_encode_with_context(buf, sequence);
        if (!rest) __builtin_trap();
        body.assign(buf.begin(), buf.end() - static_cast<ptrdiff_t>(rest->size()));
        break;
      }
      default:
        body = in.take(in.byte());
        if (how & 0x40) sequence = seq;
        break;
    }
    // Damage a well-formed command now and then: one byte flipped, or the tail cut.
    if ((how & 0x80) && !body.empty()) {
      const uint8_t at = in.byte();
      if (at & 1) {
        body[at % body.size()] ^= in.byte() | 1;
      } else {
        body.resize(at % body.size());
      }
    }
    DatagramOptions options;
    options.sequence = sequence;
    Datagram d{options, std::move(body), {from.id, kChannelCommandPort}};
    (void)w.service->channel_manager().on_datagram(d);
    w.pump();
    if (in.byte() & 1) w.tick(std::chrono::milliseconds(30));
  }
  // Unanswered, the Interest is sent again at doubling gaps and the session gives up after a
  // fixed count; a WouldBlock moves the next send to the block interval past it, so the last
  // gap is at most twice the time spent plus that interval, and the remaining sends end the
  // session within 2^7 times it. Still asking after that is a hang.
  const auto spent = w.stack->clock.now() - started;
  const auto bound = 128 * (spent + std::chrono::seconds(2)) + std::chrono::seconds(10);
  const auto stop_at = w.stack->clock.now() + bound;
  while ((*session)->state().kind == DownloadSessionState::Kind::Downloading) {
    if (w.stack->clock.now() > stop_at) __builtin_trap();
    w.tick(std::chrono::milliseconds(250));
  }
  (void)w.service->on_statistic();
  return 0;
}
