#include "vesk_wuq/testing/ndn_pair.h"

#include <fmt/format.h>

#include <array>

#include "vesk_wuq/interface/thread_executor.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

namespace {

class FakeLink final : public ndn::ChannelLink {
 public:
  FakeLink(ChannelPair& pair, int side) : pair_(pair), side_(side) {}
  const DeviceId& remote() const override { return pair_.device(1 - side_); }
  ZarvyResult<DynamicTunnel> default_tunnel() const override {
    const auto& t = pair_.tunnel[side_];
    if (!t || !t->state().is_active()) return ZarvyError(ZarvyErrorCode::NotFound, "no active tunnel");
    return t->handle();
  }
  uint32_t generate_sequence() override { return sequence_.generate().value; }
  ZarvyResult<void> send_command(ByteSpan payload, DatagramOptions& options) override {
    pair_.enqueue_command(1 - side_, Bytes(payload.begin(), payload.end()), options);
    return {};
  }

 private:
  ChannelPair& pair_;
  int side_;
  TempSeqGenerator sequence_{100};
};

}  // namespace

FakeRawTunnel::FakeRawTunnel(ChannelPair& pair, int side, bool udp)
    : pair_(pair),
      side_(side),
      local_(udp ? vesk_base::Protocol::Udp : vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}),
             static_cast<uint16_t>(20000 + side)),
      remote_(udp ? vesk_base::Protocol::Udp : vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}),
              static_cast<uint16_t>(20001 - side)) {}

std::string FakeRawTunnel::to_string() const {
  return fmt::format("FakeTunnel{{side:{}, {}}}", side_, local_.is_udp() ? "udp" : "tcp");
}

TunnelState FakeRawTunnel::state() const {
  std::lock_guard l(lock_);
  return state_;
}

void FakeRawTunnel::set_state(TunnelState s) {
  std::lock_guard l(lock_);
  state_ = s;
}

void FakeRawTunnel::mark_dead(TunnelState seen) {
  std::lock_guard l(lock_);
  ++mark_dead_calls_;
  if (state_ == seen && seen.is_active()) state_ = TunnelState::dead();
}

ZarvyResult<size_t> FakeRawTunnel::send_raw_data(MutByteSpan buffer) {
  if (!state().is_active()) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active");
  const size_t header = raw_data_header_len();
  if (buffer.size() <= header) return ZarvyError(ZarvyErrorCode::InvalidParam, "no raw data");
  pair_.enqueue_raw(1 - side_, Bytes(buffer.begin() + static_cast<ptrdiff_t>(header), buffer.end()));
  return buffer.size();
}

ZarvyResult<size_t> FakeRawTunnel::fill_pieces(size_t max, const std::function<size_t(MutByteSpan record)>& make) {
  std::array<uint8_t, ndn::kTcpPieceRecordLen> record{};
  size_t n = 0;
  for (; n < max; ++n) {
    if (!state().is_active()) return ZarvyError(ZarvyErrorCode::ErrorState, "not active");
    if (pair_.pending_tcp_pieces(1 - side_) >= pair_.tcp_capacity()) break;
    const size_t len = make(MutByteSpan(record));
    if (len == 0) break;
    if (len + 2 > record.size()) {
      if (n == 0) return ZarvyError(ZarvyErrorCode::InvalidParam, "piece length");
      break;
    }
    pair_.enqueue_raw(1 - side_, Bytes(record.begin() + 2, record.begin() + 2 + static_cast<ptrdiff_t>(len)));
  }
  return n;
}

void FakeRawTunnel::set_on_drain(std::function<void()> on_drain) {
  std::lock_guard l(lock_);
  on_drain_ = std::move(on_drain);
}

void FakeRawTunnel::drained() {
  std::function<void()> hook;
  {
    std::lock_guard l(lock_);
    hook = on_drain_;
  }
  if (hook) hook();
}

ChannelPair::ChannelPair(vesk_base::testing::ManualClock& clock, PairKnobs knobs, NdnChannelConfig config)
    : clock_(clock),
      knobs_(knobs),
      rng_(knobs.seed),
      ids_{secp_device(knobs.device_base).id, secp_device(static_cast<uint8_t>(knobs.device_base + 1)).id} {
  for (int side = 0; side < 2; ++side) {
    stores_[side] = std::make_shared<MemChunkStore>();
    raw_caches_[side] = ndn::RawCacheManager::create(knobs.raw_cache_limit, {}, fmt::format("side{}", side),
                                                     &interface::thread_executor());
    chunks_[side] = std::make_unique<ndn::ChunkManager>(
        raw_caches_[side], stores_[side]->clone_as_reader(),
        [this](std::function<void()> job) { post(std::move(job)); },
        // No hashing threads: a chunk's id is checked whole where its last piece lands, on the
        // pumping thread, so a check ends within the pump that completes the chunk and the
        // manual clock's steps never outrun it.
        fmt::format("side{}", side), nullptr);
    tunnel[side] = std::make_shared<FakeRawTunnel>(*this, side, knobs.udp);
    auto events = std::make_shared<ndn::StoreUploadEvents>(
        *chunks_[side], [this, side](const std::shared_ptr<ndn::UploadSession>& s) { uploads[side].push_back(s); });
    channel[side] = ndn::Channel::create(std::make_shared<FakeLink>(*this, side), std::move(events), config, clock,
                                         [this](std::function<void()> job) { post(std::move(job)); },
                                         ids_[side].to_string());
  }
}

ChannelPair::~ChannelPair() {
  // Sessions hold their channel while they run: end them so the circles break.
  for (int side = 0; side < 2; ++side) {
    tunnel[side]->set_state(TunnelState::dead());
    channel[side]->close(ZarvyError(ZarvyErrorCode::Interrupted, "test over"));
    for (auto& u : uploads[side]) (void)u->cancel_by_error(ZarvyError(ZarvyErrorCode::Interrupted, "test over"));
  }
  for (auto& c : channel) c->on_time_escape(now() + (uint64_t{1} << 41));
  std::lock_guard l(lock_);
  jobs_.clear();
  queue_.clear();
}

void ChannelPair::store(int side, const vesk_base::ChunkId& chunk, const vesk_base::Bytes& bytes) {
  stores_[side]->add(chunk, std::make_shared<const vesk_base::Bytes>(bytes));
}

ndn::ChunkCache ChannelPair::cache(int side, const vesk_base::ChunkId& chunk) {
  auto c = chunks_[side]->create_cache(chunk);
  pump();
  return c;
}

bool ChannelPair::chance(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void ChannelPair::enqueue_raw(int to, vesk_base::Bytes bytes) {
  std::lock_guard l(lock_);
  Packet p{to, true, std::move(bytes), {}};
  const bool piece = !p.bytes.empty() && p.bytes[0] == static_cast<uint8_t>(ndn::ChannelCmdCode::PieceData);
  if (drop_controls && !p.bytes.empty() && p.bytes[0] == static_cast<uint8_t>(ndn::ChannelCmdCode::PieceControl)) {
    return;
  }
  if (knobs_.udp && piece) {
    if (chance(knobs_.loss)) {
      ++pieces_dropped;
      return;
    }
    if (chance(knobs_.duplicate)) {
      queue_.push_back(p);
      ++raw_queued_[to];
    }
    if (!held_ && chance(knobs_.reorder)) {
      held_ = std::move(p);
      return;
    }
  }
  queue_.push_back(std::move(p));
  ++raw_queued_[to];
  if (held_) {
    ++raw_queued_[held_->to];
    queue_.push_back(std::move(*held_));
    held_.reset();
  }
}

void ChannelPair::enqueue_command(int to, vesk_base::Bytes bytes, DatagramOptions options) {
  std::lock_guard l(lock_);
  if (drop_commands) return;
  queue_.push_back(Packet{to, false, std::move(bytes), std::move(options)});
}

void ChannelPair::post(std::function<void()> job) {
  std::lock_guard l(lock_);
  jobs_.push_back(std::move(job));
}

size_t ChannelPair::pending_tcp_pieces(int to) const {
  std::lock_guard l(lock_);
  return raw_queued_[to];
}

void ChannelPair::discard_raw() {
  std::lock_guard l(lock_);
  queue_.clear();
  raw_queued_[0] = raw_queued_[1] = 0;
  held_.reset();
}

uint64_t ChannelPair::now() const { return ndn::zarvy_now(clock_); }

void ChannelPair::pump() { (void)pump_until(nullptr); }

bool ChannelPair::pump_until(const std::function<bool()>& done) {
  for (size_t guard = 0; guard < 10'000'000; ++guard) {
    if (done && done()) return true;
    std::function<void()> job;
    std::optional<Packet> packet;
    bool to_half = false;
    {
      std::lock_guard l(lock_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (!queue_.empty()) {
        packet = std::move(queue_.front());
        queue_.pop_front();
        if (packet->raw) {
          // Like the real ring: the filler is asked once each time the queue drains to half.
          to_half = !knobs_.udp && raw_queued_[packet->to] == knobs_.tcp_queue / 2 + 1;
          --raw_queued_[packet->to];
        }
      } else if (held_) {
        packet = std::move(*held_);
        held_.reset();
      } else {
        return done && done();
      }
    }
    if (job) {
      job();
      continue;
    }
    const int to = packet->to;
    if (packet->raw) {
      if (!packet->bytes.empty()) raw_received[to].push_back(packet->bytes[0]);
      if (tunnel[to]->state().is_active()) (void)channel[to]->on_raw_data(packet->bytes, tunnel[to]->handle());
      if (to_half) {
        ++drain_calls;
        tunnel[1 - to]->drained();
      }
    } else {
      if (!packet->bytes.empty()) commands_received[to].push_back(packet->bytes[0]);
      Datagram d{packet->options, std::move(packet->bytes), DatagramSource{ids_[1 - to], 1}};
      (void)channel[to]->on_datagram(d);
    }
  }
  return done && done();
}

void ChannelPair::run_for(std::chrono::steady_clock::duration d, std::chrono::steady_clock::duration tick) {
  for (auto passed = std::chrono::steady_clock::duration::zero(); passed < d; passed += tick) {
    clock_.advance(tick);
    tick_all(tick);
    pump();
  }
}

void ChannelPair::tick_all(std::chrono::steady_clock::duration tick) {
  for (auto& c : channel) c->on_time_escape(now());
  since_schedule_ += tick;
  if (since_schedule_ >= std::chrono::seconds(1)) {
    since_schedule_ = {};
    for (auto& m : chunks_) m->on_schedule(now());
  }
}

bool ChannelPair::run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto tick = std::chrono::milliseconds(10);
  for (auto passed = std::chrono::steady_clock::duration::zero(); passed < limit; passed += tick) {
    pump();
    if (done()) return true;
    clock_.advance(tick);
    tick_all(tick);
  }
  pump();
  return done();
}

}  // namespace vesk_wuq::testing
