#include "vesk_client/named_data_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/progress.h"
#include "vesk_base/base/zarvy_error.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/crypto/random.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_client/file_writer.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/net/net_util.h"
#include "vesk_util/util/wuq_util.h"
#include "vesk_wuq/stream/async_stream.h"

namespace vesk_client {
namespace {

// Counts what a file's chunks hand on, for the person watching the download.
class ProgressCountingWriter final : public NamedDataWriter {
 public:
  ProgressCountingWriter(NamedDataWriter& inner, std::string what, uint64_t total)
      : progress(std::move(what), total), inner_(inner) {}
  Task<ZarvyResult<void>> write(ByteSpan data) override {
    VESK_CO_TRY(co_await inner_.write(data));
    progress.advance(data.size());
    co_return ZarvyResult<void>{};
  }
  Task<ZarvyResult<void>> flush() override { return inner_.flush(); }
  Task<ZarvyResult<void>> expect_size(uint64_t total) override { return inner_.expect_size(total); }

  vesk_base::ProgressWriter progress;

 private:
  NamedDataWriter& inner_;
};

using vesk_base::Bytes;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_chunk::ChunkGetReq;
using vesk_chunk::ChunkSetReq;
using vesk_chunk_client::ChunkSourceContext;

constexpr std::string_view kTarget = "vesk_client::named_data_client";

ZarvyError not_init() { return ZarvyError(ZarvyErrorCode::NotInit, "named data client not inited"); }

const vesk_wuq::StreamPoolConfig kPoolConfig{10, 10, std::chrono::seconds(5), std::chrono::seconds(60)};
constexpr uint16_t kPoolPort = 80;

// A pooled stream as the HTTP codec's byte stream. Dropped, it goes back to its pool;
// `shutdown` ends it instead, so that a stream whose exchange failed half-way (an answer not
// read to its end, say) never carries the next request.
class PooledHttpStream final : public vesk_async_h1::AsyncStream {
 public:
  explicit PooledHttpStream(vesk_wuq::PooledStream pooled) : pooled_(std::move(pooled)), io_(pooled_.guard()) {}
  Task<ZarvyResult<size_t>> read(vesk_base::MutByteSpan buf) override { return io_.read(buf); }
  Task<ZarvyResult<size_t>> write(vesk_base::ByteSpan buf) override { return io_.write(buf); }
  Task<ZarvyResult<void>> flush() override { return io_.flush(); }
  void shutdown() noexcept override { (void)close(); }
  ZarvyResult<void> close() const { return pooled_.shutdown(vesk_wuq::ShutdownHow::Both); }

 private:
  vesk_wuq::PooledStream pooled_;
  vesk_wuq::GuardStream io_;
};

void close_pooled(const std::shared_ptr<PooledHttpStream>& s) {
  if (!s) return;
  if (auto r = s->close(); !r) VESK_LOG_ERROR(kTarget, "wuq stream close error! {}", r.error().to_string());
}

// Whether a UDP socket can be bound on every address at `port` now. The stack leaves out an
// endpoint it cannot bind instead of failing, so a taken port is found here first.
ZarvyResult<void> udp_port_free(const std::vector<vesk_base::IpAddr>& ips, uint16_t port) {
  for (const vesk_base::IpAddr& ip : ips) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return vesk_base::error_from_errno(errno, "udp socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::memcpy(&addr.sin_addr, ip.octets().data(), 4);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return vesk_base::error_from_errno(err, "bind udp " + ip.to_string() + ":" + std::to_string(port));
  }
  return {};
}

// A generated identity: no owner, 16 random bytes of unique id, the public key of a new
// 1024-bit RSA key (what the peers of this throwaway identity accept), category 2, unsigned.
ZarvyResult<std::pair<vesk_base::Device, vesk_base::PrivateKey>> generate_identity() {
  VESK_TRY(vesk_base::PrivateKey key, vesk_base::PrivateKey::generate_rsa(1024));
  uint8_t seed[16];
  vesk_base::fill_random(seed);
  vesk_base::Device device = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(vesk_base::ByteSpan(seed, 16)),
                                                       {}, {}, {}, key.public_key(), vesk_base::Area{}, 2)
                                 .build();
  return std::pair{std::move(device), std::move(key)};
}

std::string ids_text(const std::vector<vesk_base::Device>& devices) {
  std::string out = "[";
  for (const vesk_base::Device& d : devices) {
    if (out.size() > 1) out += ", ";
    auto id = d.desc_device_id();
    out += id ? id->to_string() : std::string("?");
  }
  return out + "]";
}

vesk_meta_lib::MetaClient make_meta(const NamedCacheClientConfig& config) {
  vesk_meta_lib::MetaClient c = config.meta_url.empty()
                                    ? vesk_meta_lib::MetaClient::new_target(vesk_meta_lib::MetaMinerTarget::default_target())
                                    : vesk_meta_lib::MetaClient::create(config.meta_url);
  return std::move(c).with_timeout(std::chrono::seconds(120));
}

vesk_chunk_client::ChunkClient make_chunks(const NamedCacheClientConfig& config) {
  vesk_chunk_client::ChunkClientOptions o;
  o.head_timeout = config.chunk_head_timeout;
  o.body_timeout = config.chunk_set_timeout;
  return vesk_chunk_client::ChunkClient(o);
}

// A description is the object asked for only when its own id says so: anyone (a plain-HTTP
// chain answer, a device's file service) could hand back another object with matching chunks.
ZarvyResult<void> check_desc_id(const StandardObject& obj, const ObjectId& asked) {
  VESK_TRY(ObjectId got, obj.calculate_id());
  if (got != asked) {
    return ZarvyError(ZarvyErrorCode::NotMatch, "object id dismatch, expect=" + asked.to_string() + ", got=" + got.to_string());
  }
  return {};
}

// The chain's object as a standard object, or none for the kinds that are not one.
std::optional<ZarvyResult<StandardObject>> from_chain(vesk_base_meta::SavedMetaObject saved, const ObjectId& id) {
  using K = vesk_base_meta::SavedMetaObject;
  switch (saved.value.index()) {
    case K::kDevice:
      VESK_LOG_INFO(kTarget, "get device desc {} from meta success", id.to_string());
      return ZarvyResult<StandardObject>(StandardObject(std::move(std::get<K::kDevice>(saved.value))));
    case K::kPeople:
      VESK_LOG_INFO(kTarget, "get people desc {} from meta success", id.to_string());
      return ZarvyResult<StandardObject>(StandardObject(std::move(std::get<K::kPeople>(saved.value))));
    case K::kFile:
      VESK_LOG_INFO(kTarget, "get file desc {} from meta success", id.to_string());
      return ZarvyResult<StandardObject>(StandardObject(std::move(std::get<K::kFile>(saved.value))));
    case K::kData: {
      auto decoded = vesk_base::clone_from_slice<StandardObject>(std::get<K::kData>(saved.value).data);
      if (decoded) VESK_LOG_INFO(kTarget, "get desc {} from meta success", id.to_string());
      return decoded;
    }
    default:
      VESK_LOG_WARN(kTarget, "get desc {} but not file", id.to_string());
      return std::nullopt;
  }
}

// A connection to an IP address literal and port.
Task<ZarvyResult<std::shared_ptr<vesk_async_h1::AsyncStream>>> connect_ip(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(ip, ec);
  if (ec) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "not an ip address: " + ip);
  VESK_CO_TRY(auto socket, co_await vesk_async_h1::connect_endpoint(boost::asio::ip::tcp::endpoint(addr, port)));
  co_return vesk_async_h1::make_tcp_stream(std::move(socket));
}

ZarvyError http_error(const vesk_async_h1::HttpError& e) {
  return vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::HttpError, e.message());
}

// A chunk's body is read straight into its buffer and hashed beside the transfer, on threads of
// its own (HashThreads below), so that the hash no longer follows the network on the reading
// thread. The reader hands the received bytes over in steps of at least kHashStep, never per
// read: a hand-off costs a thread wake-up that a small read would not pay back. One hashing job
// of a body runs at a time and takes everything received by then, so a hasher that falls behind
// catches up in fewer, larger steps. The job shares this state, so a reader that gives up (a
// failed read, its time limit, a cancelled fetch) cannot free the buffer under it; the job sees
// `abandoned` and stops.
using Digest = std::array<uint8_t, 32>;

struct BodyHash {
  std::mutex mu;
  Bytes buf;               // its capacity reserved before hashing began: grown, never moved
  const uint8_t* base = nullptr;  // buf.data(), for the job, which must not touch buf itself
  size_t ready = 0;        // received, may be hashed (mu)
  size_t hashed = 0;       // folded into sha (mu)
  bool running = false;    // a job is queued or hashing (mu)
  bool finished = false;   // ready is the whole body (mu)
  bool abandoned = false;  // (mu)
  vesk_base::Sha256 sha;   // the running job's alone
  vesk_runtime::OneSlot<Digest> digest;
};

constexpr size_t kHashStep = NamedDataClient::kHashStep;

void run_hash_job(const std::shared_ptr<BodyHash>& s) {
  std::unique_lock lock(s->mu);
  while (!s->abandoned && s->hashed < s->ready) {
    const size_t from = s->hashed;
    const size_t to = s->ready;
    lock.unlock();
    s->sha.input(std::span<const uint8_t>(s->base + from, to - from));
    lock.lock();
    s->hashed = to;
  }
  s->running = false;
  if (s->abandoned || !s->finished) return;
  lock.unlock();
  (void)s->digest.try_send(std::move(s->sha).fixed_result());
}

// Threads of the chunk hashes' own, shared by every fetch. The runtime's blocking pool is
// reached only through a task on a worker, and the worker that reads a body seldom yields to
// such a task while the body's bytes keep arriving: the hash would start after the body ended.
// Never destroyed, so that a job still queued at exit finds them.
class HashThreads {
 public:
  static HashThreads& get() {
    static HashThreads* threads = new HashThreads(std::clamp<size_t>(vesk_runtime::processor_count() / 2, 2, 4));
    return *threads;
  }

  void post(std::shared_ptr<BodyHash> job) {
    post_work([job = std::move(job)] { run_hash_job(job); });
  }
  void post_work(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  explicit HashThreads(size_t n) {
    for (size_t i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// A file's content hash, taken on the hash threads as its chunks are written, in their order:
// each chunk is checked against its own id, but the list of chunks lies in the file's body,
// outside its id, so only the description's content hash tells whether they are this file's.
// What is written is copied for the hash (a copy costs a fraction of the hash), and at most
// kInFlight copies wait for it, so a hash that falls behind holds the writer back instead of
// memory piling up. The pieces and the hash state are shared with the job, so a download that
// gives up leaves nothing for the job to touch freed.
class ContentHashWriter final : public NamedDataWriter {
 public:
  explicit ContentHashWriter(NamedDataWriter& inner) : inner_(inner), s_(std::make_shared<State>()) {}

  Task<ZarvyResult<void>> write(ByteSpan data) override {
    VESK_CO_TRY(co_await inner_.write(data));
    auto piece = std::make_shared<Piece>();
    if (!spare_.empty()) {
      piece->bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    piece->bytes.assign(data.begin(), data.end());
    bool start = false;
    {
      std::lock_guard lock(s_->mu);
      s_->queue.push_back(piece);
      start = !std::exchange(s_->running, true);
    }
    if (start) HashThreads::get().post_work([s = s_] { drain(s); });
    in_flight_.push_back(std::move(piece));
    if (in_flight_.size() > kInFlight) VESK_CO_TRY(co_await retire_oldest());
    co_return ZarvyResult<void>{};
  }
  Task<ZarvyResult<void>> flush() override { return inner_.flush(); }
  Task<ZarvyResult<void>> expect_size(uint64_t total) override { return inner_.expect_size(total); }

  // The hash of everything written, once every piece has been hashed; once.
  Task<ZarvyResult<vesk_base::HashValue>> digest() {
    while (!in_flight_.empty()) VESK_CO_TRY(co_await retire_oldest());
    // Every piece was hashed before its hand-back: the job no longer touches the hash.
    co_return vesk_base::HashValue(std::move(s_->sha).fixed_result());
  }

 private:
  static constexpr size_t kInFlight = 3;
  struct Piece {
    Bytes bytes;
    vesk_runtime::OneSlot<bool> hashed;
  };
  struct State {
    std::mutex mu;
    std::deque<std::shared_ptr<Piece>> queue;  // (mu)
    bool running = false;                      // a job is queued or hashing (mu)
    vesk_base::Sha256 sha;                     // the running job's alone
  };

  // The job: every queued piece, in order, until none is left.
  static void drain(const std::shared_ptr<State>& s) {
    for (;;) {
      std::shared_ptr<Piece> p;
      {
        std::lock_guard lock(s->mu);
        if (s->queue.empty()) {
          s->running = false;
          return;
        }
        p = std::move(s->queue.front());
        s->queue.pop_front();
      }
      s->sha.input(std::span<const uint8_t>(p->bytes.data(), p->bytes.size()));
      (void)p->hashed.try_send(true);
    }
  }

  Task<ZarvyResult<void>> retire_oldest() {
    std::shared_ptr<Piece> p = std::move(in_flight_.front());
    in_flight_.pop_front();
    VESK_CO_TRY(co_await p->hashed.receive());
    spare_.push_back(std::move(p->bytes));
    co_return ZarvyResult<void>{};
  }

  NamedDataWriter& inner_;
  std::shared_ptr<State> s_;
  std::deque<std::shared_ptr<Piece>> in_flight_;
  std::vector<Bytes> spare_;
};

// Moves `ready` on to `got` and starts a job when none runs and a step's worth (or, `last`,
// anything) waits.
void offer_hash(const std::shared_ptr<BodyHash>& s, size_t got, bool last) {
  {
    std::lock_guard lock(s->mu);
    s->ready = got;
    if (last) s->finished = true;
    if (s->running || (!last && got - s->hashed < kHashStep)) return;
    s->running = true;
  }
  HashThreads::get().post(s);
}

// The reader's hold on a body's hash: however the reader ends, no job goes on hashing for it.
class HashGuard {
 public:
  explicit HashGuard(std::shared_ptr<BodyHash> hash) : s_(std::move(hash)) {}
  HashGuard(HashGuard&& o) noexcept : s_(std::move(o.s_)) {}
  HashGuard& operator=(HashGuard&&) = delete;
  ~HashGuard() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->abandoned = true;
  }
  BodyHash& operator*() const { return *s_; }
  BodyHash* operator->() const { return s_.get(); }
  const std::shared_ptr<BodyHash>& shared() const { return s_; }

 private:
  std::shared_ptr<BodyHash> s_;
};

// More than the chunk's length is refused (OutOfLimit), as the body's declared length is before
// anything is read. A shorter body comes back shorter, and its id then differs.
struct ChunkBody {
  Bytes bytes;
  ChunkId id;
};

// A body received whole, its hash still running. Dropped before `result`, it stops the hash.
class PendingBody {
 public:
  PendingBody(HashGuard hash, size_t got) : hash_(std::move(hash)), got_(got) {}

  Task<ZarvyResult<ChunkBody>> result() {
    VESK_CO_TRY(Digest digest, co_await hash_->digest.receive());
    Bytes out = std::move(hash_->buf);
    out.resize(got_);
    VESK_CO_TRY(vesk_base::HashValue h,
                vesk_base::HashValue::try_from(vesk_base::ByteSpan(digest.data(), digest.size())));
    co_return ChunkBody{std::move(out), ChunkId(h, static_cast<uint32_t>(got_))};
  }

 private:
  HashGuard hash_;
  size_t got_;
};

// `spare`: a buffer of an earlier chunk to receive into, so that a file's chunks of one size
// reuse their memory instead of clearing a fresh buffer each.
Task<ZarvyResult<PendingBody>> receive_chunk_body(vesk_async_h1::Body& body, uint32_t len, Bytes spare = {}) {
  const std::optional<uint64_t> declared = body.len();
  if (declared && *declared > len) {
    co_return ZarvyError(ZarvyErrorCode::OutOfLimit,
                         "body length " + std::to_string(*declared) + " exceeds limit " + std::to_string(len));
  }
  // Both the declared length and the chunk's own come from the source: the buffer reserves
  // address space for the most the body may hold, and is filled in doubling steps as bytes
  // arrive, so a source that declares 4 GiB and sends 1 KiB costs a step, not 4 GiB. Reserved
  // once, the buffer never moves, so the hash runs beside the read whatever the framing.
  constexpr size_t kFirst = 1u << 20;
  const size_t most = declared ? static_cast<size_t>(*declared) : len;
  HashGuard s(std::make_shared<BodyHash>());
  if (spare.capacity() >= most) s->buf = std::move(spare);
  try {
    s->buf.reserve(most);
  } catch (const std::bad_alloc&) {
    co_return ZarvyError(ZarvyErrorCode::OutOfLimit,
                         "no memory for a body of " + std::to_string(most) + " bytes");
  }
  size_t room = std::min(most, kFirst);  // of buf, to fill
  if (s->buf.size() < room) s->buf.resize(room);
  s->base = s->buf.data();
  size_t got = 0;
  size_t offered = 0;
  for (;;) {
    if (got == room) {
      if (got == most) {
        if (declared) break;  // the framing ends the body here
        // Full: the body must end here.
        uint8_t extra = 0;
        VESK_CO_TRY(size_t n, co_await body.read(vesk_base::MutByteSpan(&extra, 1)));
        if (n != 0) co_return ZarvyError(ZarvyErrorCode::OutOfLimit, "body exceeds limit " + std::to_string(len));
        break;
      }
      room = std::min(most, std::max(got * 2, kFirst));
      if (s->buf.size() < room) s->buf.resize(room);  // within the capacity: nothing moves
    }
    VESK_CO_TRY(size_t n, co_await body.read(vesk_base::MutByteSpan(s->buf.data() + got, room - got)));
    if (n == 0) break;
    got += n;
    if (got - offered >= kHashStep) {
      offered = got;
      offer_hash(s.shared(), got, false);
    }
  }
  if (offered == 0 && got <= kHashStep) {
    // A small body: hashing it here costs less than the hand-off.
    s->sha.input(std::span<const uint8_t>(s->buf.data(), got));
    (void)s->digest.try_send(std::move(s->sha).fixed_result());
  } else {
    offer_hash(s.shared(), got, true);
  }
  co_return PendingBody(std::move(s), got);
}

// The body whole and hashed: for the local chunk manager, whose bytes are checked on the spot.
Task<ZarvyResult<ChunkBody>> read_chunk_body(vesk_async_h1::Body& body, uint32_t len) {
  VESK_CO_TRY(PendingBody pending, co_await receive_chunk_body(body, len));
  co_return co_await pending.result();
}

// A chunk too large to hold goes to the writer as it arrives, hashed on the way, and is checked
// against its id at its end: Unmatch "chunkid dismatch" then, with the bytes already in the
// writer (the caller's download fails and its file is not kept). More than the chunk's length is
// refused as receive_chunk_body refuses it. `handed` counts what reached the writer.
Task<ZarvyResult<void>> stream_chunk_body(vesk_async_h1::Body& body, ChunkId chunk, NamedDataWriter& writer,
                                          uint64_t& handed) {
  const uint32_t len = chunk.len();
  const std::optional<uint64_t> declared = body.len();
  if (declared && *declared > len) {
    co_return ZarvyError(ZarvyErrorCode::OutOfLimit,
                         "body length " + std::to_string(*declared) + " exceeds limit " + std::to_string(len));
  }
  Bytes buf(NamedDataClient::kStreamStep);
  vesk_base::Sha256 sha;
  uint64_t got = 0;
  for (;;) {
    VESK_CO_TRY(size_t n, co_await body.read(vesk_base::MutByteSpan(buf.data(), buf.size())));
    if (n == 0) break;
    if (got + n > len) co_return ZarvyError(ZarvyErrorCode::OutOfLimit, "body exceeds limit " + std::to_string(len));
    got += n;
    sha.input(std::span<const uint8_t>(buf.data(), n));
    handed += n;
    if (auto w = co_await writer.write(vesk_base::ByteSpan(buf.data(), n)); !w) {
      co_return ZarvyError(w.error().code(), "io::copy failed, " + w.error().msg());
    }
  }
  const Digest digest = std::move(sha).fixed_result();
  VESK_CO_TRY(vesk_base::HashValue h, vesk_base::HashValue::try_from(vesk_base::ByteSpan(digest.data(), digest.size())));
  const ChunkId actual(h, static_cast<uint32_t>(got));
  if (actual != chunk) {
    VESK_LOG_ERROR(kTarget, "recalc chunkid failed! except {}, actual {}", chunk.to_string(), actual.to_string());
    co_return ZarvyError(ZarvyErrorCode::Unmatch, "chunkid dismatch");
  }
  VESK_LOG_DEBUG(kTarget, "verify chunk {} success", chunk.to_string());
  co_return ZarvyResult<void>{};
}

}  // namespace

NamedDataClient::NamedDataClient(NamedCacheClientConfig config, NamedDataStackOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      meta_(make_meta(config_)),
      device_cache_(meta_),
      chunks_(make_chunks(config_)) {}

std::shared_ptr<const NamedDataClient::Identity> NamedDataClient::identity() const {
  std::lock_guard lock(identity_mu_);
  return identity_;
}

std::optional<DeviceId> NamedDataClient::local_device_id() const {
  auto id = identity();
  if (!id) return std::nullopt;
  return id->id;
}

std::shared_ptr<vesk_wuq::Stack> NamedDataClient::stack() const {
  auto id = identity();
  return id ? id->stack : nullptr;
}

std::shared_ptr<vesk_wuq::StreamPool> NamedDataClient::stream_pool() const {
  auto id = identity();
  return id ? id->pool : nullptr;
}

Task<ZarvyResult<void>> NamedDataClient::init() {
  vesk_runtime::AsyncMutexGuard guard = co_await init_lock_.lock();
  if (identity()) co_return ZarvyResult<void>{};

  std::optional<std::pair<vesk_base::Device, vesk_base::PrivateKey>> given = options_.peer_desc;
  if (!given) {
    VESK_LOG_INFO(kTarget, "no input peerdesc, create random one.");
    // An RSA key takes a while to make: not on a worker.
    VESK_CO_TRY(auto made, co_await vesk_runtime::spawn_blocking(generate_identity));
    given.emplace(std::move(made));
  }
  std::pair<vesk_base::Device, vesk_base::PrivateKey>& me = *given;
  if (!me.first.body) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "named data client device without body");
  VESK_CO_TRY(DeviceId id, me.first.desc_device_id());
  VESK_LOG_INFO(kTarget, "current device_id: {}", id.to_string());

  if (me.first.connect_info()->endpoints.empty()) {
    // One UDP endpoint per IPv4 address, all on one port: where the client's stack listens.
    std::vector<vesk_base::IpAddr> ips;
    if (options_.listen_ips) {
      ips = *options_.listen_ips;
    } else {
      VESK_CO_TRY(ips, vesk_util::get_all_ips());
    }
    std::erase_if(ips, [](const vesk_base::IpAddr& ip) { return !ip.is_v4(); });
    if (ips.empty()) co_return ZarvyError(ZarvyErrorCode::NotFound, "named data client found no ipv4 address");
    thread_local std::mt19937 rng{std::random_device{}()};
    std::optional<uint16_t> port;
    ZarvyError taken(ZarvyErrorCode::AlreadyExists, "no free udp port");
    for (int draw = 0; draw < kPortDraws && !port; ++draw) {
      const uint16_t p = options_.draw_port
                             ? options_.draw_port()
                             : static_cast<uint16_t>(30000 + std::uniform_int_distribution<int>(0, 19999)(rng));
      if (auto free = udp_port_free(ips, p); free) {
        port = p;
      } else {
        VESK_LOG_WARN(kTarget, "udp port {} is taken, drawing another: {}", p, free.error().to_string());
        taken = std::move(free).error();
      }
    }
    if (!port) co_return taken;
    for (const vesk_base::IpAddr& ip : ips) {
      me.first.mut_connect_info()->mut_endpoints().emplace_back(vesk_base::Protocol::Udp, ip, *port);
    }
  }

  vesk_wuq::StackOpenParams params = vesk_wuq::StackOpenParams::create("vesk-client");
  if (options_.sn_list) {
    VESK_LOG_INFO(kTarget, "named data client use param`s sn list {}", ids_text(*options_.sn_list));
    params.known_sn = *options_.sn_list;
  }
  params.outer_cache = device_cache_.clone_cache();
  if (options_.adjust_params) options_.adjust_params(params);
  // Opening binds and signs: not on a worker either.
  auto open = [device = std::move(me.first), key = std::move(me.second),
               params = std::make_shared<vesk_wuq::StackOpenParams>(std::move(params))]() mutable {
    return vesk_wuq::Stack::open(std::move(device), std::move(key), std::move(*params));
  };
  VESK_CO_TRY(std::shared_ptr<vesk_wuq::Stack> stack, co_await vesk_runtime::spawn_blocking(std::move(open)));
  VESK_CO_TRY(std::shared_ptr<vesk_wuq::StreamPool> pool, vesk_wuq::StreamPool::create(stack->stream_stack(), kPoolPort, kPoolConfig));
  VESK_LOG_INFO(kTarget, "wuq stack created");
  {
    std::lock_guard lock(identity_mu_);
    identity_ = std::make_shared<const Identity>(Identity{id, std::move(stack), std::move(pool)});
  }
  co_return ZarvyResult<void>{};
}

ZarvyResult<void> NamedDataClient::reset_known_sn_list(const SuperNodeList& sn_list) {
  auto me = identity();
  if (!me) return ZarvyError(ZarvyErrorCode::NotInit, "");
  std::vector<vesk_base::Device> devices;
  devices.reserve(sn_list.size());
  for (const auto& [id, device] : sn_list) devices.push_back(device);
  VESK_LOG_INFO(kTarget, "named data client reset sn list {}", ids_text(devices));
  me->stack->reset_known_sn(devices);
  return {};
}

Task<ZarvyResult<vesk_wuq::PooledStream>> NamedDataClient::get_wuq_stream(DeviceId device) {
  VESK_LOG_DEBUG(kTarget, "get wuq connection to {}:80", device.to_string());
  auto me = identity();
  if (!me) co_return not_init();
  vesk_runtime::OneSlot<ZarvyResult<vesk_wuq::PooledStream>> slot;
  me->pool->connect(device, [slot](ZarvyResult<vesk_wuq::PooledStream> s) mutable { (void)slot.try_send(std::move(s)); });
  VESK_CO_TRY(ZarvyResult<vesk_wuq::PooledStream> got, co_await slot.receive());
  co_return got;
}

void NamedDataClient::cache_desc(const ObjectId& id, const StandardObject& obj) {
  std::unique_lock lock(desc_mu_);
  desc_cache_.insert_or_assign(id, obj);
}

Task<ZarvyResult<StandardObject>> NamedDataClient::get_desc(ObjectId id, std::optional<ObjectId> owner) {
  VESK_LOG_INFO(kTarget, "get desc for id {}", id.to_string());
  {
    std::shared_lock lock(desc_mu_);
    if (auto it = desc_cache_.find(id); it != desc_cache_.end()) co_return it->second;
  }
  VESK_LOG_INFO(kTarget, "try get desc {} from meta", id.to_string());
  auto saved = co_await meta_.get_desc(id);
  if (saved) {
    if (std::optional<ZarvyResult<StandardObject>> obj = from_chain(std::move(saved).value(), id)) {
      VESK_CO_TRY(StandardObject got, std::move(*obj));
      VESK_CO_TRY(check_desc_id(got, id));
      // The stack reaches the devices it finds on the way through the same cache.
      if (const vesk_base::Device* d = got.as<vesk_base::Device>()) {
        if (auto device_id = d->desc_device_id()) (void)device_cache_.add_checked(*device_id, *d);
      }
      cache_desc(id, got);
      co_return std::move(got);
    }
  }
  if (owner) {
    VESK_LOG_INFO(kTarget, "try get desc from owner {}", owner->to_string());
    co_return co_await get_desc_from_file_manager(*owner, id);
  }
  VESK_LOG_WARN(kTarget, "cannot get file desc {}", id.to_string());
  co_return ZarvyError(ZarvyErrorCode::NotFound, "");
}

Task<ZarvyResult<DeviceId>> NamedDataClient::get_device_from_owner_id(ObjectId owner) {
  VESK_CO_TRY(StandardObject obj, co_await get_desc(owner, std::nullopt));
  if (const vesk_base::Device* d = obj.as<vesk_base::Device>()) co_return d->desc_device_id();
  if (const vesk_base::People* p = obj.as<vesk_base::People>()) co_return co_await get_device_from_owner(*p);
  co_return ZarvyError(ZarvyErrorCode::NotSupport, "");
}

Task<ZarvyResult<DeviceId>> NamedDataClient::get_device_from_owner(const vesk_base::People& owner) {
  VESK_CO_TRY(ObjectId id, owner.desc.calculate_id());
  VESK_CO_TRY(StandardObject obj, co_await get_desc(id, std::nullopt));
  ZarvyError kept(ZarvyErrorCode::NotMatch, "");
  if (const vesk_base::People* p = obj.as<vesk_base::People>()) {
    if (p->body && !p->body->content.qor_list.empty()) co_return p->body->content.qor_list.front();
    kept = ZarvyError(ZarvyErrorCode::NotFound, "");
  }
  if (owner.body && !owner.body->content.qor_list.empty()) co_return owner.body->content.qor_list.front();
  co_return kept;
}

Task<std::optional<std::string>> NamedDataClient::tcp_address(const DeviceId& device) {
  auto obj = co_await get_desc(device.object_id(), std::nullopt);
  if (!obj) co_return std::nullopt;
  const vesk_base::Device* d = obj->as<vesk_base::Device>();
  if (!d || !d->connect_info()) co_return std::nullopt;
  for (const vesk_base::Endpoint& ep : d->connect_info()->endpoints) {
    if (ep.is_static_wan() && ep.is_tcp() && ep.addr().is_ipv4()) co_return ep.addr().ip().to_string();
  }
  co_return std::nullopt;
}

Task<ZarvyResult<StandardObject>> NamedDataClient::desc_over(std::shared_ptr<vesk_async_h1::AsyncStream> stream,
                                                           vesk_async_h1::Url url, ObjectId id) {
  vesk_async_h1::Request req(vesk_async_h1::Method::Get, std::move(url));
  auto res = co_await vesk_async_h1::connect_timeout(std::move(stream), std::move(req), config_.desc_timeout);
  if (!res) co_return http_error(res.error());
  // The status is not looked at: the body's object, checked against its id, decides.
  auto body = co_await vesk_runtime::timeout(config_.desc_timeout, res->body.read_all(kMaxDescBytes));
  if (!body) co_return std::move(body).error();
  VESK_CO_TRY(StandardObject obj, internal::desc_from_answer(*body, id));
  cache_desc(id, obj);
  co_return std::move(obj);
}

Task<ZarvyResult<StandardObject>> NamedDataClient::get_desc_from_file_manager(ObjectId owner, ObjectId id) {
  VESK_CO_TRY(DeviceId device, co_await get_device_from_owner_id(owner));
  std::optional<std::string> ip;
  if (config_.conn_mode == 1 || config_.conn_mode == 2) ip = co_await tcp_address(device);
  if (ip) {
    const std::string host = *ip + ":" + std::to_string(config_.remote_file_port);
    VESK_CO_TRY(vesk_async_h1::Url url, vesk_async_h1::Url::parse("http://" + host + "/get_file?fileid=" + id.to_string()));
    VESK_LOG_INFO(kTarget, "named data client use tcp conn to {}", host);
    VESK_CO_TRY(auto stream, co_await connect_ip(*ip, config_.remote_file_port));
    co_return co_await desc_over(std::move(stream), std::move(url), id);
  }
  VESK_CO_TRY(vesk_async_h1::Url url, vesk_async_h1::Url::parse("http://" + options_.central_host +
                                                                "/file_manager/get_file?fileid=" + id.to_string()));
  VESK_CO_TRY(vesk_wuq::PooledStream pooled, co_await get_wuq_stream(device));
  auto stream = std::make_shared<PooledHttpStream>(std::move(pooled));
  auto got = co_await desc_over(stream, std::move(url), id);
  if (!got) close_pooled(stream);
  co_return got;
}

Task<ZarvyResult<ObjectId>> NamedDataClient::get_id_from_str(std::string text) {
  if (auto id = ObjectId::from_str(text); id) co_return *id;
  VESK_CO_TRY(auto name, co_await meta_.get_name(text));
  if (!name) co_return ZarvyError(ZarvyErrorCode::NotFound, "");
  const vesk_base::NameLink& link = name->first.record.link;
  if (link.kind() != vesk_base::NameLink::Kind::ObjectTarget) co_return ZarvyError(ZarvyErrorCode::NotFound, "");
  co_return std::get<ObjectId>(link.target());
}

Task<std::optional<Bytes>> NamedDataClient::local_chunk(const ChunkId& chunk, const DeviceId& device,
                                                        const DeviceId& local) {
  VESK_LOG_INFO(kTarget, "try get chunk {} from local", chunk.to_string());
  auto res = co_await chunks_.get_resp_from_source(ChunkSourceContext::source_http_local(local, config_.local_chunk_port),
                                                   ChunkGetReq::sign(device, local, chunk, 0, 2));
  if (!res) co_return std::nullopt;
  // Any local process can answer on the local port, so its bytes are checked like a remote's.
  auto got = co_await vesk_runtime::timeout(config_.chunk_data_recv_timeout, read_chunk_body(res->body, chunk.len()));
  if (!got) co_return std::nullopt;
  if (got->id != chunk) {
    VESK_LOG_WARN(kTarget, "get chunk {} from local but chunkid dismatch", chunk.to_string());
    co_return std::nullopt;
  }
  VESK_LOG_DEBUG(kTarget, "get chunk {} from local success", chunk.to_string());
  co_return std::move(got->bytes);
}

// A chunk's bytes from one of its sources before they are written: from the local chunk
// manager checked already, from the serving device with their hash perhaps still running.
struct NamedDataClient::ReceivedChunk {
  ChunkId chunk;
  std::optional<Bytes> local;
  std::optional<PendingBody> remote;
  bool streamed = false;  // already in the writer, checked
};

bool NamedDataClient::streams(const ChunkId& chunk) { return chunk.len() > kHoldLimit; }

Task<ZarvyResult<std::unique_ptr<NamedDataClient::ReceivedChunk>>> NamedDataClient::receive_chunk(
    ChunkId chunk, DeviceId device, Bytes spare, NamedDataWriter* stream_to) {
  VESK_LOG_DEBUG(kTarget, "will get chunk by id {}", chunk.to_string());
  std::shared_ptr<const Identity> me = identity();
  if (!me) co_return ZarvyError(ZarvyErrorCode::NotInit, "named data client not inited");
  auto got = std::make_unique<ReceivedChunk>();
  got->chunk = chunk;

  // The local chunk manager's answer is read whole: a chunk too large to hold is not asked of it.
  if (!stream_to) {
    if (std::optional<Bytes> local = co_await local_chunk(chunk, device, me->id)) {
      got->local = std::move(local);
      co_return got;
    }
  }

  const ChunkGetReq req = ChunkGetReq::sign(device, me->id, chunk, 0, 2);
  ZarvyError last(ZarvyErrorCode::Failed, "no source answered");
  bool use_tcp = config_.conn_mode == 1 || config_.conn_mode == 2;
  const uint8_t n = config_.retry_count;
  const float half = std::ceil(static_cast<float>(n) * 0.5f);
  const uint8_t tcp_tries = static_cast<uint8_t>(std::clamp(half, 0.0f, 255.0f));
  for (uint8_t a = 0; a < n; ++a) {
    VESK_LOG_INFO(kTarget, "try get chunk {}, retry {}/{}", chunk.to_string(), a, n);
    std::optional<std::string> ip;
    if (use_tcp) ip = co_await tcp_address(device);
    // Held beside the request so that a failed attempt can end the stream instead of handing
    // it back to the pool with an answer half read.
    std::shared_ptr<PooledHttpStream> wuq;
    std::optional<ChunkSourceContext> source;
    if (ip) {
      VESK_LOG_INFO(kTarget, "named data client use tcp conn to {}", *ip);
      source = ChunkSourceContext::new_http(me->id, *ip, config_.remote_chunk_port);
    } else {
      if (config_.conn_mode == 2) {
        VESK_LOG_INFO(kTarget, "named data client use tcp pnly, but not found any static tcp ipv4 addr. return failed");
        co_return ZarvyError(ZarvyErrorCode::NotSupport, "device " + device.to_string() + " not has static tcp ipv4 addr");
      }
      if (use_tcp) {
        VESK_LOG_INFO(kTarget, "named data client use tcp, but not found any static tcp ipv4 addr. roolback to wuq");
      }
      VESK_CO_TRY(vesk_wuq::PooledStream pooled, co_await get_wuq_stream(device));
      wuq = std::make_shared<PooledHttpStream>(std::move(pooled));
      source = ChunkSourceContext::source_http_wuq_remote(me->id, wuq, options_.central_host);
    }
    auto res = co_await chunks_.get_resp_from_source(std::move(*source), req);
    if (!res) {
      VESK_LOG_ERROR(kTarget, "get chunk {} response err {}", chunk.to_string(), res.error().to_string());
      last = std::move(res).error();
    } else {
      VESK_LOG_INFO(kTarget, "begin read chunk {} data, len {}", chunk.to_string(), chunk.len());
      ZarvyResult<void> read;
      if (stream_to) {
        uint64_t handed = 0;
        read = co_await vesk_runtime::timeout(config_.chunk_data_recv_timeout,
                                              stream_chunk_body(res->body, chunk, *stream_to, handed));
        if (read) {
          VESK_LOG_INFO(kTarget, "end read chunk {} data, len {}", chunk.to_string(), chunk.len());
          got->streamed = true;
          co_return got;
        }
        // What reached the writer cannot be taken back: no other attempt.
        if (handed > 0 || read.error().code() == ZarvyErrorCode::Unmatch) {
          VESK_LOG_ERROR(kTarget, "receive bytes error, {}", read.error().to_string());
          close_pooled(wuq);
          co_return std::move(read).error();
        }
      } else {
        // A chunk is exactly its id's length: a longer body is refused before it is held.
        auto body = co_await vesk_runtime::timeout(config_.chunk_data_recv_timeout,
                                                   receive_chunk_body(res->body, chunk.len(), std::move(spare)));
        if (body) {
          VESK_LOG_INFO(kTarget, "end read chunk {} data, len {}", chunk.to_string(), chunk.len());
          got->remote.emplace(std::move(*body));
          co_return got;
        }
        read = std::move(body).error();
      }
      if (read.error().code() == ZarvyErrorCode::Timeout) {
        VESK_LOG_ERROR(kTarget, "recv chunk {} timeout after {} secs.", chunk.to_string(),
                       config_.chunk_data_recv_timeout.count());
        last = std::move(read).error();
      } else {
        VESK_LOG_ERROR(kTarget, "receive bytes error, {}", read.error().to_string());
        last = vesk_base::error_from_library(vesk_base::ZarvyOriginError::Kind::HttpError, read.error().msg());
      }
    }
    close_pooled(wuq);
    if (config_.conn_mode == 1 && a + 1 > tcp_tries) use_tcp = false;
  }
  VESK_LOG_ERROR(kTarget, "get chunk {} final failed after retry {} times", chunk.to_string(), n);
  co_return last;
}

Task<ZarvyResult<Bytes>> NamedDataClient::settle_chunk(std::unique_ptr<ReceivedChunk> got, NamedDataWriter& writer) {
  const ChunkId& chunk = got->chunk;
  // Too large to offer to the local chunk manager as well: it would be held whole for that.
  if (got->streamed) co_return Bytes{};
  if (got->local) {
    if (auto w = co_await writer.write(*got->local); !w) {
      co_return ZarvyError(w.error().code(), "io::copy failed, " + w.error().msg());
    }
    co_return std::move(*got->local);
  }
  VESK_CO_TRY(ChunkBody body, co_await got->remote->result());
  if (body.id != chunk) {
    VESK_LOG_ERROR(kTarget, "recalc chunkid failed! except {}, actual {}", chunk.to_string(), body.id.to_string());
    co_return ZarvyError(ZarvyErrorCode::Unmatch, "chunkid dismatch");
  }
  VESK_LOG_DEBUG(kTarget, "verify chunk {} success", chunk.to_string());
  VESK_LOG_DEBUG(kTarget, "save chunk {} to writer", chunk.to_string());
  VESK_CO_TRY(co_await writer.write(body.bytes));

  // Offered to the local chunk manager so that the next fetch finds it there; best effort.
  auto job = [] { return vesk_util::wuq_util::get_default_device_desc(); };
  auto default_identity = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!default_identity) co_return std::move(body.bytes);
  VESK_LOG_INFO(kTarget, "save chunk {} to local", chunk.to_string());
  auto default_id = default_identity->first.desc_device_id();
  if (!default_id) co_return std::move(body.bytes);
  std::shared_ptr<const Identity> me = identity();
  VESK_CO_TRY(ChunkSetReq set, ChunkSetReq::sign(*default_id, chunk, std::move(body.bytes)));
  auto saved = co_await chunks_.set(ChunkSourceContext::source_http_local(me->id, config_.local_chunk_port), set);
  if (!saved) VESK_LOG_WARN(kTarget, "save chunk {} to local fail. err {}", chunk.to_string(), saved.error().to_string());
  co_return Bytes{};
}

Task<ZarvyResult<void>> NamedDataClient::get_chunk(ChunkId chunk, DeviceId device, NamedDataWriter& writer) {
  VESK_CO_TRY(std::unique_ptr<ReceivedChunk> got,
              co_await receive_chunk(chunk, device, {}, streams(chunk) ? &writer : nullptr));
  VESK_CO_TRY(co_await settle_chunk(std::move(got), writer));
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> NamedDataClient::get_chunks(std::vector<ChunkId> chunks, DeviceId device, NamedDataWriter& writer) {
  // Each chunk's hash runs on while the next one is asked for and received, so the hash and the
  // network overlap across chunks too; the chunks are still checked and written one by one, in
  // order, and an earlier chunk's failure is the one reported. A chunk settled gives its buffer
  // to the one after next.
  std::unique_ptr<ReceivedChunk> prev;
  Bytes spare;
  for (const ChunkId& c : chunks) {
    if (streams(c)) {
      // Written as it arrives: whatever came before it is written first, and nothing is held.
      if (prev) VESK_CO_TRY(co_await settle_chunk(std::move(prev), writer));
      prev.reset();
      spare = Bytes{};
      VESK_CO_TRY(std::unique_ptr<ReceivedChunk> streamed, co_await receive_chunk(c, device, {}, &writer));
      continue;
    }
    ZarvyResult<std::unique_ptr<ReceivedChunk>> got = co_await receive_chunk(c, device, std::move(spare), nullptr);
    spare = Bytes{};
    if (prev) {
      VESK_CO_TRY(spare, co_await settle_chunk(std::move(prev), writer));
    }
    if (!got) co_return std::move(got).error();
    prev = std::move(*got);
  }
  if (prev) {
    VESK_CO_TRY(co_await settle_chunk(std::move(prev), writer));
  }
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> NamedDataClient::get_file_by_obj(const vesk_base::File& file, NamedDataWriter& writer) {
  co_return co_await get_file_shown(file, writer, std::nullopt, 0, 0);
}

Task<ZarvyResult<void>> NamedDataClient::get_file_shown(const vesk_base::File& file, NamedDataWriter& writer,
                                                        std::optional<std::string> what, size_t index, size_t count) {
  if (!file.desc.owner) co_return ZarvyError(ZarvyErrorCode::InvalidData, "file has no owner");
  VESK_CO_TRY(DeviceId device, co_await get_device_from_owner_id(*file.desc.owner));
  VESK_CO_TRY(const vesk_base::File::Body* body, file.body_expect("file object without body"));
  VESK_CO_TRY(ObjectId file_id, file.desc.calculate_id());
  const vesk_base::ChunkList& list = body->content.chunk_list;
  const std::vector<ChunkId>* ids = nullptr;
  if (const auto* inline_list = std::get_if<std::vector<ChunkId>>(&list)) {
    ids = inline_list;
  } else if (const auto* bundle = std::get_if<vesk_base::ChunkBundle>(&list)) {
    ids = &bundle->chunk_list();
  } else {
    VESK_LOG_WARN(kTarget, "chunk in file not supported");
    co_return ZarvyError(ZarvyErrorCode::UnSupport, "ChunkInFile");
  }
  // The chunk list lies in the body, outside the file's id, while the length is in its
  // description: a list that does not add up is not this file's.
  uint64_t total = 0;
  for (const ChunkId& c : *ids) total += c.len();
  if (total != file.desc.desc_content.len) {
    co_return ZarvyError(ZarvyErrorCode::InvalidData, "file " + file_id.to_string() + " chunks add up to " +
                                                          std::to_string(total) + " bytes, its length is " +
                                                          std::to_string(file.desc.desc_content.len));
  }
  // The destination is asked for the room first: the length, unlike the chunks, is the file's own.
  VESK_CO_TRY(co_await writer.expect_size(total));
  VESK_LOG_INFO(kTarget, "now get chunks for file {}:", file_id.to_string());
  ContentHashWriter hashed(writer);
  ProgressCountingWriter counted(hashed, "download " + (what ? *what : file_id.to_string()), total);
  counted.progress.set_files(index, count);
  VESK_CO_TRY(co_await get_chunks(*ids, device, counted));
  VESK_CO_TRY(vesk_base::HashValue digest, co_await hashed.digest());
  if (digest != file.desc.desc_content.hash) {
    VESK_LOG_ERROR(kTarget, "file {} content does not match its hash", file_id.to_string());
    co_return ZarvyError(ZarvyErrorCode::Unmatch, "file " + file_id.to_string() + " content hash dismatch");
  }
  counted.progress.finish();
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> NamedDataClient::get_file_by_id_obj(ObjectId id, std::optional<ObjectId> owner,
                                                            NamedDataWriter& writer) {
  VESK_CO_TRY(StandardObject obj, co_await get_desc(id, owner));
  const vesk_base::File* file = obj.as<vesk_base::File>();
  if (!file) co_return ZarvyError(ZarvyErrorCode::NotMatch, "");
  VESK_LOG_INFO(kTarget, "get file {} desc success", id.to_string());
  co_return co_await get_file_by_obj(*file, writer);
}

Task<ZarvyResult<void>> NamedDataClient::get_file_by_id(std::string id, std::optional<std::string> owner,
                                                        NamedDataWriter& writer) {
  VESK_LOG_INFO(kTarget, "get file by id {}", id);
  VESK_CO_TRY(ObjectId file_id, co_await get_id_from_str(id));
  std::optional<ObjectId> owner_id;
  if (owner) {
    VESK_CO_TRY(ObjectId o, co_await get_id_from_str(*owner));
    owner_id = o;
  }
  co_return co_await get_file_by_id_obj(file_id, owner_id, writer);
}

Task<ZarvyResult<void>> NamedDataClient::get_dir_by_obj(vesk_base::DirId dir, std::optional<ObjectId> owner,
                                                        std::optional<std::string> inner_path, std::filesystem::path dest) {
  VESK_LOG_INFO(kTarget, "get dir by id {}, inner path {}", dir.to_string(), inner_path ? *inner_path : "none");
  VESK_CO_TRY(StandardObject obj, co_await get_desc(dir.object_id(), owner));
  const vesk_base::Dir* d = obj.as<vesk_base::Dir>();
  if (!d) co_return ZarvyError(ZarvyErrorCode::NotMatch, "");
  const auto* list = std::get_if<vesk_base::NDNObjectList>(&d->desc.desc_content.obj_list);
  if (!list) {
    VESK_LOG_ERROR(kTarget, "Object List in chunk not support");
    co_return ZarvyError(ZarvyErrorCode::NotSupport, "");
  }

  // Every entry is mapped (and a hostile name refused) before anything is written.
  struct Selected {
    std::filesystem::path path;
    ObjectId node;
  };
  std::vector<Selected> selected;
  for (const auto& [name, info] : list->object_map) {
    VESK_CO_TRY(std::optional<std::filesystem::path> path, dir_entry_dest(name, inner_path, dest));
    if (!path) continue;
    const ObjectId* node = std::get_if<ObjectId>(&info.get_node());
    if (!node) {
      VESK_LOG_WARN(kTarget, "vesk client not support node type");
      continue;
    }
    selected.push_back(Selected{std::move(*path), *node});
  }
  if (selected.empty()) co_return ZarvyResult<void>{};
  VESK_CO_TRY(const vesk_base::Dir::Body* body, d->body_expect("dir object without body"));
  const auto* objects = std::get_if<std::map<ObjectId, Bytes>>(&body->content.content);
  if (!objects) {
    VESK_LOG_ERROR(kTarget, "dir chunk body not support!");
    co_return ZarvyError(ZarvyErrorCode::NotSupport, "");
  }

  for (size_t i = 0; i < selected.size(); ++i) {
    const Selected& s = selected[i];
    std::error_code ec;
    if (s.path.has_parent_path()) {
      std::filesystem::create_directories(s.path.parent_path(), ec);
      if (ec) co_return vesk_base::error_from_errno(ec.value(), "create dir " + s.path.parent_path().string());
    }
    VESK_CO_TRY(std::unique_ptr<AsyncFileWriter> out, co_await AsyncFileWriter::create(s.path));
    auto it = objects->find(s.node);
    if (it == objects->end()) {
      VESK_LOG_ERROR(kTarget, "cannot find id {} in dir obj!", s.node.to_string());
      co_return ZarvyError(ZarvyErrorCode::NotFound, "");
    }
    VESK_CO_TRY(vesk_base::File file, vesk_base::clone_from_slice<vesk_base::File>(it->second));
    // The body's objects are not covered by the directory's id: each must be the entry's own.
    VESK_CO_TRY(ObjectId file_id, file.desc.calculate_id());
    if (file_id != s.node) {
      co_return ZarvyError(ZarvyErrorCode::NotMatch, "dir entry object dismatch, expect=" + s.node.to_string() +
                                                         ", got=" + file_id.to_string());
    }
    VESK_CO_TRY(co_await get_file_shown(file, *out, s.path.filename().string(), i, selected.size()));
    VESK_CO_TRY(co_await out->flush());
  }
  co_return ZarvyResult<void>{};
}

namespace internal {

Task<ZarvyResult<std::pair<Bytes, ChunkId>>> read_chunk_answer(vesk_async_h1::Body& body, uint32_t len) {
  VESK_CO_TRY(ChunkBody got, co_await read_chunk_body(body, len));
  co_return std::make_pair(std::move(got.bytes), got.id);
}

ZarvyResult<StandardObject> desc_from_answer(vesk_base::ByteSpan body, const ObjectId& asked) {
  VESK_TRY(StandardObject obj, vesk_base::clone_from_slice<StandardObject>(body));
  VESK_TRY(check_desc_id(obj, asked));
  return obj;
}

}  // namespace internal

}  // namespace vesk_client
