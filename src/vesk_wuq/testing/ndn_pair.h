// Two named-data channels, A and B, facing each other over fake raw tunnels and a fake command
// port, with every send queued until the test pumps it. Knobs drop, duplicate or reorder the
// raw pieces (PieceData) from a seeded generator; commands travel unharmed unless a test
// drops them itself. Tasks the channels post run on the pump, so a whole transfer runs on the
// test's thread under a manual clock.
//
//   ChannelPair pair(clock, {.udp = true, .loss = 8.0 / 256});
//   auto [id, bytes] = random_chunk(5000, 1);
//   pair.store_b(id, bytes);                       // B serves what its store holds
//   auto session = pair.a->download(...); session->start();
//   pair.run_for(std::chrono::seconds(5));          // ticks every 10 ms, pumping between
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/ndn/channel/channel.h"
#include "vesk_wuq/ndn/chunk/manager.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/tunnel/tunnel.h"

namespace vesk_wuq::testing {

struct PairKnobs {
  bool udp = true;
  double loss = 0;         // chance a piece is dropped
  double duplicate = 0;    // chance a piece arrives twice
  double reorder = 0;      // chance a piece is held back behind the next packet
  size_t tcp_queue = 1000; // piece records the fake TCP tunnel takes before it is full
  uint64_t seed = 1;
  uint8_t device_base = 41;  // the sides are devices base and base + 1
  uint64_t raw_cache_limit = 1ull << 30;  // of each side's raw memory
};

class ChannelPair;

// One side's raw tunnel to the other; its sends land in the pair's queue.
class FakeRawTunnel final : public Tunnel, public ndn::DataPieceQueue {
 public:
  FakeRawTunnel(ChannelPair& pair, int side, bool udp);
  std::string to_string() const override;
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  TunnelState state() const override;
  ProxyType proxy() const override { return ProxyType::none(); }
  ZarvyResult<void> send_package(protocol::DynamicPackage) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "fake");
  }
  size_t raw_data_header_len() const override { return local_.is_udp() ? 8 : 2; }
  ZarvyResult<size_t> send_raw_data(MutByteSpan buffer) override;
  void retain_keeper() override {}
  void release_keeper() override {}
  void mark_dead(TunnelState seen) override;
  void reset() override { set_state(TunnelState::dead()); }
  size_t mtu() const override { return 1472; }

  // Each record made aside, its piece queued for the far side while fewer than the knob's
  // tcp_queue wait there.
  ZarvyResult<size_t> fill_pieces(size_t max, const std::function<size_t(MutByteSpan record)>& make) override;
  void set_on_drain(std::function<void()> on_drain) override;
  // What the pump calls as it delivers the raw packets this tunnel sent.
  void drained();

  void set_state(TunnelState s);
  int mark_dead_calls() const { return mark_dead_calls_; }

 private:
  ChannelPair& pair_;
  int side_;
  Endpoint local_;
  Endpoint remote_;
  mutable std::mutex lock_;
  TunnelState state_ = TunnelState::active(7);
  int mark_dead_calls_ = 0;
  std::function<void()> on_drain_;
};

class ChannelPair {
 public:
  ChannelPair(vesk_base::testing::ManualClock& clock, PairKnobs knobs,
              vesk_wuq::NdnChannelConfig config = vesk_wuq::NdnChannelConfig{});
  ~ChannelPair();

  // The chunks B (or A) serves.
  void store(int side, const vesk_base::ChunkId& chunk, const vesk_base::Bytes& bytes);
  // A stream cache for a download on `side`, loaded empty.
  ndn::ChunkCache cache(int side, const vesk_base::ChunkId& chunk);

  // Delivers queued packets and posted tasks until none is left (bounded).
  void pump();
  // The same, stopping as soon as `done` holds after a delivery; whether it held. A transfer on
  // a clean link runs whole within one pump: this stops it midway.
  bool pump_until(const std::function<bool()>& done);
  // Forgets every queued packet (posted tasks stay).
  void discard_raw();
  // Ticks both channels every `tick` for `d`, pumping after each.
  void run_for(std::chrono::steady_clock::duration d,
               std::chrono::steady_clock::duration tick = std::chrono::milliseconds(10));
  // Runs until `done` holds or `limit` passes; whether it held.
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);
  uint64_t now() const;
  ndn::ChunkManager& chunks(int side) { return *chunks_[side]; }
  const DeviceId& device(int side) const { return ids_[side]; }

  std::shared_ptr<ndn::Channel> channel[2];
  std::shared_ptr<FakeRawTunnel> tunnel[2];
  std::vector<std::shared_ptr<ndn::UploadSession>> uploads[2];
  // Commands (Interest, RespInterest) seen by each side, for tests that count them.
  std::vector<uint8_t> commands_received[2];
  // Raw codes seen by each side.
  std::vector<uint8_t> raw_received[2];
  // Drops every command datagram while set.
  bool drop_commands = false;
  // Drops every piece control (a downloader's Continue, Finish, Cancel) while set.
  bool drop_controls = false;
  // Pieces the loss knob dropped.
  size_t pieces_dropped = 0;
  // Times a fake TCP tunnel's queue drained to half and called its filler.
  size_t drain_calls = 0;

  // Internals used by the fakes.
  void enqueue_raw(int to, vesk_base::Bytes bytes);
  void enqueue_command(int to, vesk_base::Bytes bytes, DatagramOptions options);
  void post(std::function<void()> job);
  size_t pending_tcp_pieces(int to) const;
  size_t tcp_capacity() const { return knobs_.tcp_queue; }
  vesk_base::testing::ManualClock& clock() { return clock_; }

 private:
  struct Packet {
    int to;
    bool raw;
    vesk_base::Bytes bytes;
    DatagramOptions options;
  };
  bool chance(double p);
  // One timer tick of both channels, and each second the chunk managers' pass.
  void tick_all(std::chrono::steady_clock::duration tick);

  vesk_base::testing::ManualClock& clock_;
  PairKnobs knobs_;
  std::mt19937_64 rng_;
  mutable std::mutex lock_;
  std::deque<Packet> queue_;
  size_t raw_queued_[2] = {0, 0};  // raw packets in queue_ to each side
  std::optional<Packet> held_;
  std::deque<std::function<void()>> jobs_;
  std::shared_ptr<ndn::RawCacheManager> raw_caches_[2];
  std::unique_ptr<ndn::ChunkManager> chunks_[2];
  std::shared_ptr<MemChunkStore> stores_[2];
  DeviceId ids_[2];
  std::chrono::steady_clock::duration since_schedule_{};
};

}  // namespace vesk_wuq::testing
