/*
 * Runs a debug stack for tests over a loopback stack, with downloads answered from memory. Opening
 * one ties a datagram manager to it in both directions: what the loopback stack receives goes to
 * the manager through a hook, and what the manager sends comes back through send_datagram, which
 * needs the remote in the device cache first. Streams get a canned peer when an answer is set and
 * otherwise take the base class's path. Counters record downloads, canned streams and their bytes,
 * and status checks.
 */
#include "vesk_wuq/testing/debug_stack.h"

#include <algorithm>
#include <cstring>

namespace vesk_wuq::testing {

namespace {

// The bytes given, in order.
class BytesReader final : public debug::DebugDownloadReader {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  vesk_runtime::Task<ZarvyResult<size_t>> read(vesk_base::MutByteSpan buf) override {
    // pos_ never passes the size, so the subtraction cannot wrap. Ten bytes read through a 4-byte
    // buffer come as 4, 4, 2, then 0 for the end.
    size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// A canned peer: the first read gives the answer, and each later read gives the kept written bytes
// from their start again, since no read position is held.
class EchoStream final : public debug::DebugStream {
 public:
  EchoStream(Bytes answer, std::atomic<uint64_t>& counted) : answer_(std::move(answer)), counted_(counted) {}
  vesk_runtime::Task<ZarvyResult<size_t>> read(vesk_base::MutByteSpan buf) override {
    const Bytes& from = reads_++ == 0 ? answer_ : written_;
    size_t n = std::min(buf.size(), from.size());
    if (n > 0) std::memcpy(buf.data(), from.data(), n);
    co_return n;
  }
  vesk_runtime::Task<ZarvyResult<size_t>> write(vesk_base::ByteSpan buf) override {
    // The size is tested before the append, so the limit can be passed once: writes of 100 and 100
    // keep 200 bytes, and a third is only counted.
    if (written_.size() < 128) written_.insert(written_.end(), buf.begin(), buf.end());
    counted_ += buf.size();
    co_return buf.size();
  }
  ZarvyResult<void> shutdown() override { return {}; }

 private:
  Bytes answer_;
  Bytes written_;
  int reads_ = 0;
  // Refers to the stack's own counter, so the stack must outlive the stream.
  std::atomic<uint64_t>& counted_;
};

}  // namespace

vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugStream>>> TestDebugStack::connect_stream(
    const Device& remote, uint16_t vport, Bytes question) {
  if (!stream_answer) co_return co_await debug::DebugStack::connect_stream(remote, vport, std::move(question));
  ++streams;
  co_return std::unique_ptr<debug::DebugStream>(std::make_unique<EchoStream>(*stream_answer, stream_bytes));
}

std::shared_ptr<TestDebugStack> TestDebugStack::open(uint8_t n, vesk_base::IpAddr ip, std::filesystem::path folder) {
  std::shared_ptr<TestDebugStack> s(new TestDebugStack());
  s->loop = LoopbackStack::open(n, ip);
  if (!s->loop) return nullptr;
  s->config_.debug = DebugConfig{"127.0.0.1", s->store, 0, std::move(folder), false};
  s->datagrams_ = DatagramManager::create(s->config_.datagram, *s, vesk_base::real_clock());
  // Held weakly, so the hook does not keep the manager alive; a datagram that comes after it is
  // gone is dropped.
  std::weak_ptr<DatagramManager> weak = s->datagrams_;
  s->loop->on_datagram_hook = [weak](const DeviceId& from, const protocol::Datagram& p, bool plaintext) {
    if (auto m = weak.lock()) (void)m->on_package(p, from, plaintext);
  };
  return s;
}

TestDebugStack::~TestDebugStack() {
  // The datagram hook stays: a receive thread may be inside it, and it holds the manager weakly.
  // The manager routes back through this stack, so the receiving ends first.
  if (loop && loop->interface) loop->interface->stop();
  std::lock_guard lock(mu_);
  containers_.clear();
}

// One way only: for traffic in both directions each stack must learn the other.
void TestDebugStack::learn(const TestDebugStack& other) {
  (void)loop->device_cache().add_static(other.id(), other.device());
}

ZarvyResult<void> TestDebugStack::send_datagram(const protocol::Datagram& package, const DeviceId& remote,
                                                bool plaintext) {
  std::optional<Device> device = loop->device_cache().get_inner(remote);
  if (!device) return ZarvyError(ZarvyErrorCode::NotFound, "device not cached");
  std::shared_ptr<TunnelContainer> container;
  {
    // Lookup and creation share one lock, so concurrent first sends to a remote make one
    // container. The send itself runs after the lock is released.
    std::lock_guard lock(mu_);
    auto it = containers_.find(remote);
    if (it == containers_.end()) it = containers_.emplace(remote, loop->manager->create_container(device->desc)).first;
    container = it->second->container();
  }
  return container->build_send(package, BuildTunnelParams{device->desc, std::nullopt, *device}, plaintext);
}

vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> TestDebugStack::download_chunk(
    const vesk_base::ChunkId& chunk, std::vector<vesk_base::DeviceDesc> sources) {
  ++downloads;
  if (sources.empty()) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "no source");
  // The sources are only checked for being non-empty; the bytes come from remote_chunks, and the
  // reader gets its own copy.
  auto it = remote_chunks.find(chunk);
  if (it == remote_chunks.end()) co_return ZarvyError(ZarvyErrorCode::NotFound, "no source has the chunk");
  co_return std::unique_ptr<debug::DebugDownloadReader>(std::make_unique<BytesReader>(it->second));
}

vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> TestDebugStack::download_file(
    const vesk_base::File& file, std::vector<vesk_base::DeviceDesc> sources) {
  ++downloads;
  if (sources.empty()) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "no source");
  // Chunks are joined in list order. One that remote_chunks lacks adds nothing, and a file with no
  // body or chunk list gives an empty reader, not an error.
  Bytes all;
  if (const std::vector<vesk_base::ChunkId>* list = file.body ? file.body->content.inner_chunk_list() : nullptr) {
    for (const auto& c : *list) {
      auto it = remote_chunks.find(c);
      if (it != remote_chunks.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    }
  }
  co_return std::unique_ptr<debug::DebugDownloadReader>(std::make_unique<BytesReader>(std::move(all)));
}

std::unique_ptr<ndn::ChunkReader> TestDebugStack::ndn_chunk_reader() {
  return (ndn_store ? ndn_store : store)->clone_as_reader();
}

debug::SnConnStatus TestDebugStack::sn_conn_status() {
  ++sn_checks;
  return sn_status.load();
}

}  // namespace vesk_wuq::testing
