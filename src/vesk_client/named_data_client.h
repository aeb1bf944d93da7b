// The named-data client: fetches chunks, files and directories by object id from the devices
// that hold them, checking every byte against the id it was asked for.
//
//   auto client = std::make_shared<NamedDataClient>(config);   // or NamedCacheClient::create
//   VESK_CO_TRY(co_await client->init());
//   VESK_CO_TRY(co_await client->get_file_by_id(id_text, std::nullopt, writer));
//
// Descriptions come from the client's cache, the chain, or the owner's device (its file
// service); a description is kept and used only when its computed id is the id asked for.
// Chunks come from the local chunk manager first, then from the device that serves the data,
// over TCP to its chunk port or over the transport, as `conn_mode` says; a chunk's bytes are
// hashed against its id before one of them is written, whichever source gave them, and a
// fetched chunk is offered back to the local chunk manager.
//
// Not yet what NamedCacheClient::create gives (see named_cache_client.h). This build has no
// transport stack, so the client has none either: `init` makes its identity
// and every step that needs the transport (mode 0, mode 1's fall-back, the owner's file
// service over the transport) fails NotSupport "wuq stack is not available in this build".
// Over TCP (modes 1 and 2, and the file service on a static WAN TCP IPv4 endpoint) it works.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/standard_object.h"
#include "vesk_chunk_client/chunk_client.h"
#include "vesk_client/named_cache_client.h"
#include "vesk_meta_lib/client.h"
#include "vesk_runtime/async_mutex.h"

namespace vesk_client {

using vesk_base::ChunkId;
using vesk_base::DeviceId;
using vesk_base::ObjectId;
using vesk_base::StandardObject;

class NamedDataClient final : public NamedCacheClient {
 public:
  // The most bytes of a description answer that are read.
  static constexpr uint64_t kMaxDescBytes = 4u << 20;
  static constexpr std::string_view kNoStack = "wuq stack is not available in this build";

  explicit NamedDataClient(NamedCacheClientConfig config);

  // Makes the client's identity (a new 1024-bit RSA key, category 2, one UDP endpoint on one
  // random port in [30000, 50000) per IPv4 address of the machine); once per client, and two
  // concurrent calls make one.
  Task<ZarvyResult<void>> init() override;
  // NotInit before init; otherwise NotSupport: there is no stack whose list to replace.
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
  // One chunk from `device` into `writer`, checked against its id first.
  Task<ZarvyResult<void>> get_chunk(ChunkId chunk, DeviceId device, NamedDataWriter& writer);
  // The chunks in order; the first failure ends it, earlier chunks written.
  Task<ZarvyResult<void>> get_chunks(std::vector<ChunkId> chunks, DeviceId device, NamedDataWriter& writer);
  // A File's content, from the device that serves its owner. Its chunks must add up to its length.
  Task<ZarvyResult<void>> get_file_by_obj(const vesk_base::File& file, NamedDataWriter& writer);
  Task<ZarvyResult<void>> get_file_by_id_obj(ObjectId id, std::optional<ObjectId> owner, NamedDataWriter& writer);

  // The client's own device id, once init succeeded.
  std::optional<DeviceId> local_device_id() const;
  const NamedCacheClientConfig& config() const { return config_; }

 private:
  struct Identity {
    vesk_base::Device device;
    vesk_base::PrivateKey key;
    DeviceId id;
  };
  std::shared_ptr<const Identity> identity() const;
  // The chunk's bytes from the local chunk manager, when it has them and they match.
  Task<std::optional<vesk_base::Bytes>> local_chunk(const ChunkId& chunk, const DeviceId& device, const DeviceId& local);
  // The first static WAN TCP IPv4 endpoint's address text of `device`, if any.
  Task<std::optional<std::string>> tcp_address(const DeviceId& device);
  void cache_desc(const ObjectId& id, const StandardObject& obj);

  const NamedCacheClientConfig config_;
  const vesk_meta_lib::MetaClient meta_;
  const vesk_chunk_client::ChunkClient chunks_;
  vesk_runtime::AsyncMutex init_lock_;
  mutable std::mutex identity_mu_;
  std::shared_ptr<const Identity> identity_;
  mutable std::shared_mutex desc_mu_;
  std::unordered_map<ObjectId, StandardObject> desc_cache_;
};

}  // namespace vesk_client
