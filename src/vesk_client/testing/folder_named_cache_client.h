// A named-data client for tests that serves files from a folder instead of the network, and can
// be told to fail or to stall.
//
//   ScopedFolderClientFactory fake(dir);          // NamedCacheClient::create now makes fakes
//   ... code under test creates and inits its client ...
//   fake.last()->fail_next(2, ZarvyError(ZarvyErrorCode::NotFound, "gone"));
//
// `get_file_by_id(id)` serves the regular file <root>/<id> (no name resolution: the id text is
// the file name). `get_dir_by_obj(dir, inner)` serves the tree <root>/<dir id text>/ as the Dir
// object's entries, selected by the inner path component by component, with the client's own
// rules: one entry equal to the inner path goes to the destination itself, an empty selection
// writes nothing and succeeds. Entries are mapped through dir_entry_dest, all of them before the
// first is written, so a hostile entry name (added with add_entry) fails the download and writes
// nothing; inner paths with ".." or a leading "/" are refused the same way.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk_client/named_cache_client.h"

namespace vesk_client::testing {

class FolderNamedCacheClient final : public NamedCacheClient {
 public:
  explicit FolderNamedCacheClient(std::filesystem::path root, NamedCacheClientConfig config = {});

  Task<ZarvyResult<void>> init() override;
  ZarvyResult<void> reset_known_sn_list(const SuperNodeList& sn_list) override;
  Task<ZarvyResult<void>> get_file_by_id(std::string id, std::optional<std::string> owner,
                                         NamedDataWriter& writer) override;
  Task<ZarvyResult<void>> get_dir_by_obj(vesk_base::DirId dir, std::optional<vesk_base::ObjectId> owner,
                                         std::optional<std::string> inner_path,
                                         std::filesystem::path dest) override;

  // An entry of the Dir `dir` besides its folder's files, at a path given as the network would
  // give it (any text, "../x" included), with `content`.
  void add_entry(const vesk_base::DirId& dir, std::string path, std::string content);

  // init fails with `error` (once set, every init).
  void fail_init(vesk_base::ZarvyError error);
  // The next `n` downloads fail with `error`, after writing `partial_bytes` of the content.
  void fail_next(int n, vesk_base::ZarvyError error, size_t partial_bytes = 0);
  // While on, downloads wait (cancellably) before doing anything.
  void stall(bool on) { stalled_.store(on); }
  // Content goes to writers in pieces of this size (default 64 KiB).
  void set_piece_size(size_t n) { piece_size_ = n; }

  int downloads() const { return downloads_.load(); }
  int init_calls() const { return init_calls_.load(); }
  const NamedCacheClientConfig& config() const { return config_; }

 private:
  // The failure the current download must end with, if any.
  std::optional<std::pair<vesk_base::ZarvyError, size_t>> take_failure();
  Task<void> wait_while_stalled();

  std::filesystem::path root_;
  NamedCacheClientConfig config_;
  std::mutex mu_;
  std::optional<vesk_base::ZarvyError> init_error_;
  std::map<vesk_base::ObjectId, std::vector<std::pair<std::string, std::string>>> extra_entries_;
  int fail_count_ = 0;
  std::optional<vesk_base::ZarvyError> fail_error_;
  size_t fail_partial_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<int> downloads_{0};
  std::atomic<int> init_calls_{0};
  size_t piece_size_ = 64 * 1024;
};

// Makes NamedCacheClient::create give FolderNamedCacheClients over `root` for its lifetime.
class ScopedFolderClientFactory {
 public:
  explicit ScopedFolderClientFactory(std::filesystem::path root);
  ~ScopedFolderClientFactory();
  ScopedFolderClientFactory(const ScopedFolderClientFactory&) = delete;
  ScopedFolderClientFactory& operator=(const ScopedFolderClientFactory&) = delete;

  // The clients made so far, oldest first.
  std::vector<std::shared_ptr<FolderNamedCacheClient>> made() const;
  std::shared_ptr<FolderNamedCacheClient> last() const;
  // Applied to every client made from now on, before it is handed out.
  void on_create(std::function<void(FolderNamedCacheClient&)> setup);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  NamedCacheClientFactory previous_;
};

}  // namespace vesk_client::testing
