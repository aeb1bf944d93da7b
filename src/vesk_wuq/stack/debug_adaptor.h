// The stack as the debug console sees it: the console's commands reach the stack only through
// this adaptor, which the stack owns and hands the console (and the datagram echo) weakly.
//
//   std::weak_ptr<debug::DebugStack> weak = stack->debug_stack();
//   VESK_TRY(auto console, debug::DebugStub::bind(weak, store));
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vesk_wuq/debug/stack.h"

namespace vesk_wuq {

class Stack;

// The device cache, the datagram service and the super-node status of the stack; streams from
// its stream manager and downloads in its named-data service's download tree. The named-data
// reader is the console's store, the one the named-data service is opened over unless the
// program gave a store of its own.
class StackDebug final : public debug::DebugStack {
 public:
  // `stack` owns the adaptor and outlives it.
  explicit StackDebug(Stack& stack) : stack_(stack) {}

  const StackConfig& config() const override;
  DeviceCache& device_cache() override;
  DatagramManager& datagrams() override;
  debug::Task<ZarvyResult<std::unique_ptr<debug::DebugStream>>> connect_stream(
      const Device& remote, uint16_t vport, Bytes question) override;
  debug::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> download_chunk(
      const vesk_base::ChunkId& chunk, std::vector<vesk_base::DeviceDesc> sources) override;
  debug::Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> download_file(
      const vesk_base::File& file, std::vector<vesk_base::DeviceDesc> sources) override;
  std::unique_ptr<ndn::ChunkReader> ndn_chunk_reader() override;
  debug::SnConnStatus sn_conn_status() override;

 private:
  Stack& stack_;
};

}  // namespace vesk_wuq
