// The device that serves named data over the transport, for tests and benchmarks: a stack of
// its own on 127.0.0.2 (its static endpoint, so it is greeted directly, no super node) whose
// vport 80 answers "/chunk_manager/get_chunk" from `chunks` (404 for the others) and
// "/file_manager/get_file" with `desc`, whatever the status, on pooled keep-alive streams.
//
//   auto server = WuqServingDevice::open(61);              // nullptr when the stack cannot open
//   server->state->chunks[id] = bytes;                     // under state->mu once serving
//   chain.put_desc(... server->stack->local_device() ...);
//   server->streams();                                     // what each served stream carried
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/utils/stream_pool.h"

namespace vesk_client::testing {

class WuqServingDevice {
 public:
  struct State {
    std::mutex mu;
    std::map<vesk_base::ChunkId, std::string> chunks;
    vesk_base::Bytes desc;
    std::vector<std::string> streams;  // what each served stream carried
    bool record = true;                // off: streams are not kept (long transfers)
  };

  // The device of `seed` (the transport's test devices), serving with the stack's own stream
  // builders: a client's first stream to it builds the tunnel as well.
  static vesk_base::ZarvyResult<std::unique_ptr<WuqServingDevice>> open(uint8_t seed);

  std::vector<std::string> streams() const;

  std::shared_ptr<vesk_wuq::Stack> stack;
  std::shared_ptr<vesk_wuq::StreamPool> pool;
  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  WuqServingDevice() = default;
  void serve_next();
};

}  // namespace vesk_client::testing
