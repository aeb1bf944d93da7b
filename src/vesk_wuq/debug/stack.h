// What the debug console and the datagram echo need of the stack they run in: its settings,
// its device cache and its datagram service, and, for the commands that drive streams, the
// named-data downloads and the super-node client, one call each. The stack's adaptor implements
// this interface; the console holds it weakly, so that it never keeps a stack alive.
//
//   class StackDebug : public debug::DebugStack { ... };
//   VESK_CO_TRY(auto console, co_await debug::DebugStub::open(weak_stack, config.debug->chunk_store));
//
// The calls with a default fail with NotSupport until the stack provides that service: the
// console then answers that command with the error, never with success.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/file.h"
#include "vesk_runtime/task.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/datagram/manager.h"
#include "vesk_wuq/finder/device_cache.h"
#include "vesk_wuq/ndn/chunk/storage.h"

namespace vesk_wuq::debug {

using vesk_base::ByteSpan;
using vesk_base::DeviceDesc;
using vesk_base::MutByteSpan;
using vesk_runtime::Task;

// The status of the stack's super-node ping clients.
enum class SnConnStatus { Connected, NotConnected, NoStatus };

// A reliable stream to a remote vport, as the nc command drives it. The first read gives the
// remote's first answer; a read of 0 means the remote closed its side.
class DebugStream {
 public:
  virtual ~DebugStream() = default;
  virtual Task<ZarvyResult<size_t>> read(MutByteSpan buf) = 0;
  // Bytes accepted (some or all); 0 counts as a failure for the caller.
  virtual Task<ZarvyResult<size_t>> write(ByteSpan buf) = 0;
  // Both directions; a closed stream succeeds.
  virtual ZarvyResult<void> shutdown() = 0;
};

// The bytes of a download in order (a chunk, or a file's chunks one after the other). Bytes are
// given only once the transfer has checked them against their chunk's id; dropping the reader
// before its end cancels the download. A read of 0 is the end.
class DebugDownloadReader {
 public:
  virtual ~DebugDownloadReader() = default;
  virtual Task<ZarvyResult<size_t>> read(MutByteSpan buf) = 0;
};

class DebugStack {
 public:
  virtual ~DebugStack() = default;

  virtual const StackConfig& config() const = 0;
  virtual DeviceCache& device_cache() = 0;
  virtual DatagramManager& datagrams() = 0;

  // A stream to `vport` of `remote`, opened with `question` as its first question.
  virtual Task<ZarvyResult<std::unique_ptr<DebugStream>>> connect_stream(const Device& remote, uint16_t vport,
                                                                         Bytes question);
  // A chunk download from `sources`, in order, added to the download root under the empty group.
  virtual Task<ZarvyResult<std::unique_ptr<DebugDownloadReader>>> download_chunk(
      const vesk_base::ChunkId& chunk, std::vector<DeviceDesc> sources);
  // The download of `file`'s chunk list from `sources`, named by the file's id.
  virtual Task<ZarvyResult<std::unique_ptr<DebugDownloadReader>>> download_file(const vesk_base::File& file,
                                                                               std::vector<DeviceDesc> sources);
  // The named-data service's chunk store; nullptr when the service is not open. The stack opens
  // that service over the console's store when it has a console, so that a chunk get_chunk
  // stores is the one the service serves.
  virtual std::unique_ptr<ndn::ChunkReader> ndn_chunk_reader();
  virtual SnConnStatus sn_conn_status();
};

}  // namespace vesk_wuq::debug
