// A stack's worth of what the debug console needs, over real sockets: a LoopbackStack with a
// datagram service of its own (received datagrams dispatched to their vports, sent ones through
// the tunnel containers), and knobs for the services the console reaches through the stack that
// are not assembled here: the super-node status, and downloads that hand out bytes the test put
// in (as the transfer does once it has checked them).
//
//   auto a = TestDebugStack::open(1, IpAddr::v4({127, 0, 0, 1}), folder);
//   a->learn(*b);                                  // each knows the other's device
//   DebugStub console = *block_on(DebugStub::open(a, a->store));
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "vesk_wuq/debug/stack.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/testing/loopback_stack.h"

namespace vesk_wuq::testing {

class TestDebugStack final : public debug::DebugStack, public DatagramRoute {
 public:
  // A console on 127.0.0.1, port chosen by the system, confined to `folder`.
  static std::shared_ptr<TestDebugStack> open(uint8_t n, vesk_base::IpAddr ip, std::filesystem::path folder);
  ~TestDebugStack() override;

  // Puts `other`'s signed device into this stack's static cache.
  void learn(const TestDebugStack& other);
  Device device() const { return loop->answer_device(); }
  DeviceId id() const { return loop->local_id(); }

  const StackConfig& config() const override { return config_; }
  StackConfig& mut_config() { return config_; }
  DeviceCache& device_cache() override { return loop->device_cache(); }
  DatagramManager& datagrams() override { return *datagrams_; }
  vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> download_chunk(
      const vesk_base::ChunkId& chunk, std::vector<vesk_base::DeviceDesc> sources) override;
  vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> download_file(const vesk_base::File& file,
                                                                              std::vector<vesk_base::DeviceDesc> sources) override;
  vesk_runtime::Task<ZarvyResult<std::unique_ptr<debug::DebugStream>>> connect_stream(const Device& remote,
                                                                                      uint16_t vport,
                                                                                      Bytes question) override;
  std::unique_ptr<ndn::ChunkReader> ndn_chunk_reader() override;
  debug::SnConnStatus sn_conn_status() override;

  ZarvyResult<void> send_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext) override;

  std::shared_ptr<LoopbackStack> loop;
  // The console's store; also the named-data service's unless `ndn_store` is set.
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<MemChunkStore> ndn_store;
  // The bytes a download of each chunk hands out, in the order of a file's chunk list.
  std::map<vesk_base::ChunkId, Bytes> remote_chunks;
  std::atomic<debug::SnConnStatus> sn_status{debug::SnConnStatus::NoStatus};
  std::atomic<int> sn_checks{0};
  std::atomic<int> downloads{0};
  // When set, streams open: their first read gives this answer, the next one what was written
  // so far (an echo), and every write is taken whole and counted.
  std::optional<Bytes> stream_answer;
  std::atomic<uint64_t> stream_bytes{0};
  std::atomic<int> streams{0};

 private:
  TestDebugStack() = default;
  StackConfig config_;
  std::shared_ptr<DatagramManager> datagrams_;
  std::mutex mu_;
  std::map<DeviceId, TunnelGuard> containers_;
};

}  // namespace vesk_wuq::testing
