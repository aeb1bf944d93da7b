// A loopback stack with a datagram manager and a named-data service, for transfers between
// two stacks in one process over real UDP tunnels on 127.0.0.x. Jobs the service posts run on
// a thread of the node's own; its timer runs on a runtime worker, with the stack's alarms.
//
//   auto a = NdnNode::open(1, IpAddr::v4({127, 0, 0, 1})), b = NdnNode::open(2, ...);
//   b->know(*a);                               // B may build a tunnel to A
//   a->store->add(chunk, bytes);
//   auto got = download_chunk(*b->ndn, chunk, std::nullopt, SampleDownloadContext::desc_streams("t", {a->desc()}));
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/ndn/stack.h"
#include "vesk_wuq/testing/loopback_stack.h"

namespace vesk_wuq::testing {

// Runs posted jobs one at a time, in order, on its own thread.
class JobThread {
 public:
  JobThread();
  ~JobThread();
  // Posts after this are dropped, as are the jobs waiting; the running one ends first.
  void stop();
  void post(std::function<void()> job);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

class NdnNode : public DatagramRoute {
 public:
  static std::unique_ptr<NdnNode> open(uint8_t n, vesk_base::IpAddr ip, StackConfig config = {});
  ~NdnNode() override;

  // Lets this node build tunnels to `peer`.
  void know(const NdnNode& peer);
  vesk_base::DeviceDesc desc() const;

  ZarvyResult<void> send_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext) override;

  std::shared_ptr<LoopbackStack> stack;
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<DatagramManager> datagrams;
  std::shared_ptr<ndn::NdnService> ndn;

 private:
  NdnNode() = default;
  std::shared_ptr<JobThread> jobs_ = std::make_shared<JobThread>();
  std::mutex mu_;
  std::map<DeviceId, BuildTunnelParams> peers_;
};

}  // namespace vesk_wuq::testing
