// The named-data client as its users see it: a client with a transport stack of its own that
// fetches files and directory entries by object id from the devices that hold them.
//
//   auto config = NamedCacheClientConfig::default_config();
//   config.retry_count = 1;
//   std::shared_ptr<NamedCacheClient> client = NamedCacheClient::create(config);
//   VESK_CO_TRY(co_await client->init());               // opens the client's stack; once
//   VESK_CO_TRY(auto out, co_await AsyncFileWriter::create(path));
//   VESK_CO_TRY(co_await client->get_file_by_id(id_text, std::nullopt, *out));
//   VESK_CO_TRY(co_await out->flush());                 // the caller flushes
//
// `create` gives the client that fetches over TCP and over its own transport stack
// (vesk_client/named_data_client.h). Tests plug a folder-backed client
// (vesk_client/testing/folder_named_cache_client.h) in through `set_named_cache_client_factory`.
//
// Contract shared by every implementation: safe for concurrent use from any task once `init`
// succeeded; a download that fails may leave part of the content in its writer or files; no
// implementation writes outside the destination it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_runtime/task.h"

namespace vesk_client {

using vesk_runtime::Task;
using vesk_base::ByteSpan;
using vesk_base::ZarvyResult;

// The client's settings.
struct NamedCacheClientConfig {
  // Reading one chunk's bytes from a remote source, per attempt.
  std::chrono::seconds chunk_data_recv_timeout{180};
  uint16_t remote_chunk_port = 1310;
  uint16_t remote_file_port = 1312;
  uint8_t retry_count = 3;
  // How a remote source is reached: 0 over the transport only; 1 over TCP to the source's
  // first static WAN TCP IPv4 endpoint, falling back to the transport; 2 over TCP only.
  uint8_t conn_mode = 0;
  // The chain node; empty: the release channel's (VESK_META_URL and the channel's setting).
  std::string meta_url;

  // Fixed for the system; settings so that tests can reach their doubles and keep time short.
  uint16_t local_chunk_port = 1310;
  std::chrono::steady_clock::duration chunk_head_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration desc_timeout = std::chrono::seconds(300);
  std::chrono::steady_clock::duration chunk_set_timeout = std::chrono::seconds(600);

  static NamedCacheClientConfig default_config() { return {}; }
};

// Where a file's content goes, chunk after chunk.
class NamedDataWriter {
 public:
  virtual ~NamedDataWriter() = default;
  // Takes all of `data` (it may be buffered until flush). `data` need only live until resumed.
  virtual Task<ZarvyResult<void>> write(ByteSpan data) = 0;
  // Everything written so far is handed to its destination; an I/O error is a failure.
  virtual Task<ZarvyResult<void>> flush() = 0;
  // Told before the first write how many bytes are to come in all, so that a destination with
  // too little room refuses them before any is written. Accepts by default.
  virtual Task<ZarvyResult<void>> expect_size(uint64_t total);
};

using SuperNodeList = std::vector<std::pair<vesk_base::DeviceId, vesk_base::Device>>;

class NamedCacheClient {
 public:
  virtual ~NamedCacheClient() = default;

  // Starts the client (opens its transport stack); once per client, before any download.
  virtual Task<ZarvyResult<void>> init() = 0;

  // Replaces the stack's super-node list.
  virtual ZarvyResult<void> reset_known_sn_list(const SuperNodeList& sn_list) = 0;

  // `id` is an object id text or a name the client resolves on the chain. The object must be a
  // File (else NotMatch); its whole content is written into `writer` on success. The caller
  // flushes the writer.
  virtual Task<ZarvyResult<void>> get_file_by_id(std::string id, std::optional<std::string> owner,
                                                 NamedDataWriter& writer) = 0;

  // Writes the entries of a Dir object below `inner_path` (all entries without one) under
  // `dest`: an entry equal to the inner path goes to `dest` itself, the others to `dest` joined
  // with their path relative to the inner path, missing folders created. An inner path that
  // matches no entry writes nothing and succeeds: callers that expect a file check for it.
  virtual Task<ZarvyResult<void>> get_dir_by_obj(vesk_base::DirId dir, std::optional<vesk_base::ObjectId> owner,
                                                 std::optional<std::string> inner_path,
                                                 std::filesystem::path dest) = 0;

  // A new, not yet started client of the installed factory (the real client when none is).
  static std::shared_ptr<NamedCacheClient> create(const NamedCacheClientConfig& config);
};

// Where the Dir entry at `entry_path` is written when the entries below `inner_path` (all
// entries without one) go under `dest`, by the rule of get_dir_by_obj: none when the entry is not
// selected. An entry path is a name from the network: one with an empty, ".", ".." or NUL-bearing
// component, or a leading "/", fails InvalidData, so that no entry lands outside `dest`. Every
// implementation maps its entries through this, and checks all of them before writing any.
ZarvyResult<std::optional<std::filesystem::path>> dir_entry_dest(std::string_view entry_path,
                                                                 const std::optional<std::string>& inner_path,
                                                                 const std::filesystem::path& dest);

using NamedCacheClientFactory =
    std::function<std::shared_ptr<NamedCacheClient>(const NamedCacheClientConfig&)>;

// Replaces the factory behind NamedCacheClient::create (nullptr: back to the real client) and
// returns the previous one. For tests, which install a fake before the code under test starts.
NamedCacheClientFactory set_named_cache_client_factory(NamedCacheClientFactory factory);

}  // namespace vesk_client
