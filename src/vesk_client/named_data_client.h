// The named-data client: fetches chunks, files and directories by object id from the devices
// that hold them, checking every byte against the id it was asked for.
//
//   auto client = std::make_shared<NamedDataClient>(config);   // or NamedCacheClient::create
//   VESK_CO_TRY(co_await client->init());                      // opens the client's own stack
//   VESK_CO_TRY(co_await client->get_file_by_id(id_text, std::nullopt, writer));
//
// Descriptions come from the client's cache, the chain, or the owner's device (its file
// service); a description is kept and used only when its computed id is the id asked for.
// Chunks come from the local chunk manager first, then from the device that serves the data,
// over TCP to its chunk port or over a pooled stream of the client's own transport stack on
// virtual port 80, as `conn_mode` says; a chunk's bytes are hashed against its id before one of
// them is written, whichever source gave them (a chunk too large to hold, kHoldLimit, as it is
// written), and a fetched chunk is offered back to the local chunk manager. A file's bytes are
// also hashed as they are written and compared with its description's content hash. The hash runs on a few threads of the client's own beside the transfer, and
// a file's next chunk is received while the one before is still being hashed. Requests over a stream name the central
// chunk and file managers as their host (never contacted: only the header and the path come from it).
//
// `init` opens the stack: a fresh throwaway identity (RSA-1024, category 2) unless one is given,
// one UDP endpoint per IPv4 address of the machine on one port drawn in [30000, 50000), with a
// few other draws when that port is taken; the device cache behind it asks the chain for the
// devices it lacks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_async_h1/http/message.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/standard_object.h"
#include "vesk_chunk_client/chunk_client.h"
#include "vesk_client/named_cache_client.h"
#include "vesk_client/wuq_device_cache.h"
#include "vesk_meta_lib/client.h"
#include "vesk_runtime/async_mutex.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/utils/stream_pool.h"

namespace vesk_client {

using vesk_base::ChunkId;
using vesk_base::DeviceId;
using vesk_base::ObjectId;
using vesk_base::StandardObject;

// How the client's own stack is opened, beyond the client's settings.
struct NamedDataStackOptions {
  // The stack's identity; none: a fresh one. A given device keeps the endpoints it lists.
  std::optional<std::pair<vesk_base::Device, vesk_base::PrivateKey>> peer_desc;
  // The super nodes it knows from the start.
  std::optional<std::vector<vesk_base::Device>> sn_list;
  // The addresses the endpoints are made on; none: every IPv4 address of the machine.
  std::optional<std::vector<vesk_base::IpAddr>> listen_ips;
  // Where the port is drawn from; none: uniformly from [30000, 50000). Tests pick taken ones.
  std::function<uint16_t()> draw_port;
  // Last changes to the open parameters (the stream handshake builders, for one).
  std::function<void(vesk_wuq::StackOpenParams&)> adjust_params;
  // The host that names the chunk and file managers in requests over a stream.
  std::string central_host = std::string(vesk_chunk_client::kDefaultCentralHost);
};

class NamedDataClient final : public NamedCacheClient {
 public:
  // The most bytes of a description answer that are read.
  static constexpr uint64_t kMaxDescBytes = 4u << 20;
  // How often another port is drawn when the one drawn is taken.
  static constexpr int kPortDraws = 5;
  // A chunk's body is hashed beside its transfer, handed over in steps of at least this many
  // bytes; a body of at most one step is hashed where it was read.
  static constexpr size_t kHashStep = 512u << 10;
  // A chunk longer than this is not held whole before it is written: it goes to the writer as
  // it arrives, in steps of kStreamStep, and is checked against its id at its end (a mismatch
  // fails the download, which must then not be kept). It is neither asked of nor offered to the
  // local chunk manager, whose requests carry a chunk whole.
  static constexpr uint32_t kHoldLimit = 32u << 20;
  static constexpr size_t kStreamStep = 1u << 20;

  explicit NamedDataClient(NamedCacheClientConfig config, NamedDataStackOptions options = {});

  // Opens the client's stack and its stream pool (vport 80, capacity 10, backlog 10, 5 s, 60 s);
  // once per client, and two concurrent calls open one. A failure keeps nothing, so the next
  // call starts over.
  Task<ZarvyResult<void>> init() override;
  // NotInit (empty message) before init; else the stack's known super nodes become these.
  ZarvyResult<void> reset_known_sn_list(const SuperNodeList& sn_list) override;
  Task<ZarvyResult<void>> get_file_by_id(std::string id, std::optional<std::string> owner,
                                         NamedDataWriter& writer) override;
  Task<ZarvyResult<void>> get_dir_by_obj(vesk_base::DirId dir, std::optional<ObjectId> owner,
                                         std::optional<std::string> inner_path, std::filesystem::path dest) override;

  // The steps the operations above are made of.

  // The description of `id`: the cache, the chain, then (when `owner` is given) the owner's
  // device. NotMatch when what came back is not the object asked for.
  Task<ZarvyResult<StandardObject>> get_desc(ObjectId id, std::optional<ObjectId> owner);
  // `id` asked of the file service of the device that serves `owner`.
  Task<ZarvyResult<StandardObject>> get_desc_from_file_manager(ObjectId owner, ObjectId id);
  // The device that serves an owner: the owner itself when it is a device, else the first of
  // its QOR devices.
  Task<ZarvyResult<DeviceId>> get_device_from_owner_id(ObjectId owner);
  Task<ZarvyResult<DeviceId>> get_device_from_owner(const vesk_base::People& owner);
  // An id text, or a chain name whose record links to an object (one level).
  Task<ZarvyResult<ObjectId>> get_id_from_str(std::string text);
  // A pooled stream to `device` on vport 80: an idle one of the pool, else a new one. NotInit
  // before init; the pool's error unchanged (NotFound "device desc not cached" for a device
  // neither the stack nor the chain knows).
  Task<ZarvyResult<vesk_wuq::PooledStream>> get_wuq_stream(DeviceId device);
  // One chunk from `device` into `writer`, checked against its id first (a chunk over
  // kHoldLimit: as it is written).
  Task<ZarvyResult<void>> get_chunk(ChunkId chunk, DeviceId device, NamedDataWriter& writer);
  // The chunks in order; the first failure ends it, earlier chunks written. The next chunk is
  // received while the one before is hashed.
  Task<ZarvyResult<void>> get_chunks(std::vector<ChunkId> chunks, DeviceId device, NamedDataWriter& writer);
  // A File's content, from the device that serves its owner. Its chunks must add up to its
  // length, which the writer is asked room for (expect_size) before the first chunk, and the
  // bytes written must hash to its content hash: Unmatch "... content hash dismatch" otherwise,
  // once they are all written.
  Task<ZarvyResult<void>> get_file_by_obj(const vesk_base::File& file, NamedDataWriter& writer);
  Task<ZarvyResult<void>> get_file_by_id_obj(ObjectId id, std::optional<ObjectId> owner, NamedDataWriter& writer);

  // The client's own device id, once init succeeded.
  std::optional<DeviceId> local_device_id() const;
  // The client's stack and its pool, once init succeeded.
  std::shared_ptr<vesk_wuq::Stack> stack() const;
  std::shared_ptr<vesk_wuq::StreamPool> stream_pool() const;
  const NamedCacheClientConfig& config() const { return config_; }
  WuqDeviceCache& device_cache() { return device_cache_; }

 private:
  struct Identity {
    DeviceId id;
    std::shared_ptr<vesk_wuq::Stack> stack;
    std::shared_ptr<vesk_wuq::StreamPool> pool;
  };
  std::shared_ptr<const Identity> identity() const;
  struct ReceivedChunk;
  // A chunk's bytes from the local chunk manager or the serving device, retried as the settings
  // say; from the device, received into `spare` (an earlier chunk's buffer, or none), their hash
  // perhaps still running. With `stream_to`, the device's bytes go there as they arrive and are
  // checked at the end; once a byte went there, a failure is not retried.
  Task<ZarvyResult<std::unique_ptr<ReceivedChunk>>> receive_chunk(ChunkId chunk, DeviceId device,
                                                                  vesk_base::Bytes spare, NamedDataWriter* stream_to);
  // Whether the chunk is too large to hold (kHoldLimit).
  static bool streams(const ChunkId& chunk);
  // The received chunk checked against its id, then written and offered to the local chunk
  // manager; gives back its buffer when the local chunk manager did not take it.
  Task<ZarvyResult<vesk_base::Bytes>> settle_chunk(std::unique_ptr<ReceivedChunk> got, NamedDataWriter& writer);
  // The chunk's bytes from the local chunk manager, when it has them and they match.
  Task<std::optional<vesk_base::Bytes>> local_chunk(const ChunkId& chunk, const DeviceId& device, const DeviceId& local);
  // The description of `id` over `stream`, asked as `url`, checked against `id`.
  Task<ZarvyResult<StandardObject>> desc_over(std::shared_ptr<vesk_async_h1::AsyncStream> stream,
                                              vesk_async_h1::Url url, ObjectId id);
  // The first static WAN TCP IPv4 endpoint's address text of `device`, if any.
  Task<std::optional<std::string>> tcp_address(const DeviceId& device);
  void cache_desc(const ObjectId& id, const StandardObject& obj);
  // get_file_by_obj, its progress shown as `what` (the file's id when none), file `index` of `count`.
  Task<ZarvyResult<void>> get_file_shown(const vesk_base::File& file, NamedDataWriter& writer,
                                         std::optional<std::string> what, size_t index, size_t count);

  const NamedCacheClientConfig config_;
  const NamedDataStackOptions options_;
  const vesk_meta_lib::MetaClient meta_;
  WuqDeviceCache device_cache_;
  const vesk_chunk_client::ChunkClient chunks_;
  vesk_runtime::AsyncMutex init_lock_;
  mutable std::mutex identity_mu_;
  std::shared_ptr<const Identity> identity_;
  mutable std::shared_mutex desc_mu_;
  std::unordered_map<ObjectId, StandardObject> desc_cache_;
};

namespace internal {

// What the client makes of a chunk answer's body, for the fuzz targets: at most `len` bytes
// (OutOfLimit past it), hashed as they arrive, with the id of what came.
Task<ZarvyResult<std::pair<vesk_base::Bytes, ChunkId>>> read_chunk_answer(vesk_async_h1::Body& body, uint32_t len);
// A description answer's body: decoded, and kept only if its id is `asked` (NotMatch otherwise).
ZarvyResult<StandardObject> desc_from_answer(vesk_base::ByteSpan body, const ObjectId& asked);

}  // namespace internal

}  // namespace vesk_client
