#include "vesk_client/testing/folder_named_cache_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vesk_client/file_writer.h"
#include "vesk_runtime/runtime.h"

namespace vesk_client::testing {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

namespace {

ZarvyResult<std::vector<uint8_t>> read_whole(const fs::path& p) {
  std::vector<uint8_t> out;
  auto r = vesk_base::read_file_append(p, out);
  if (!r) return std::move(r).error();
  return out;
}

}  // namespace

FolderNamedCacheClient::FolderNamedCacheClient(fs::path root, NamedCacheClientConfig config)
    : root_(std::move(root)), config_(config) {}

Task<ZarvyResult<void>> FolderNamedCacheClient::init() {
  init_calls_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (init_error_) co_return *init_error_;
  co_return ZarvyResult<void>{};
}

ZarvyResult<void> FolderNamedCacheClient::reset_known_sn_list(const SuperNodeList&) { return {}; }

void FolderNamedCacheClient::fail_init(ZarvyError error) {
  std::lock_guard lock(mu_);
  init_error_ = std::move(error);
}

void FolderNamedCacheClient::fail_next(int n, ZarvyError error, size_t partial_bytes) {
  std::lock_guard lock(mu_);
  fail_count_ = n;
  fail_error_ = std::move(error);
  fail_partial_ = partial_bytes;
}

std::optional<std::pair<ZarvyError, size_t>> FolderNamedCacheClient::take_failure() {
  std::lock_guard lock(mu_);
  if (fail_count_ <= 0 || !fail_error_) return std::nullopt;
  --fail_count_;
  return std::pair{*fail_error_, fail_partial_};
}

Task<void> FolderNamedCacheClient::wait_while_stalled() {
  while (stalled_.load()) co_await vesk_runtime::sleep(std::chrono::milliseconds(5));
}

Task<ZarvyResult<void>> FolderNamedCacheClient::get_file_by_id(std::string id, std::optional<std::string>,
                                                               NamedDataWriter& writer) {
  downloads_.fetch_add(1);
  co_await wait_while_stalled();
  auto failure = take_failure();
  fs::path file = root_ / id;
  std::error_code ec;
  if (id.empty() || id.find('/') != std::string::npos || !fs::is_regular_file(file, ec)) {
    if (failure) co_return std::move(failure->first);
    co_return ZarvyError(ZarvyErrorCode::NotFound, "object not found: " + id);
  }
  auto read_job = [file] { return read_whole(file); };
  VESK_CO_TRY(std::vector<uint8_t> content, co_await vesk_runtime::spawn_blocking(std::move(read_job)));
  size_t limit = failure ? std::min(failure->second, content.size()) : content.size();
  for (size_t at = 0; at < limit; at += piece_size_) {
    size_t n = std::min(piece_size_, limit - at);
    VESK_CO_TRY(co_await writer.write(ByteSpan(content.data() + at, n)));
  }
  if (failure) co_return std::move(failure->first);
  co_return ZarvyResult<void>{};
}

void FolderNamedCacheClient::add_entry(const vesk_base::DirId& dir, std::string path, std::string content) {
  std::lock_guard lock(mu_);
  extra_entries_[dir.object_id()].emplace_back(std::move(path), std::move(content));
}

Task<ZarvyResult<void>> FolderNamedCacheClient::get_dir_by_obj(vesk_base::DirId dir, std::optional<vesk_base::ObjectId>,
                                                               std::optional<std::string> inner_path, fs::path dest) {
  downloads_.fetch_add(1);
  co_await wait_while_stalled();
  auto failure = take_failure();
  if (failure && failure->second == 0) co_return std::move(failure->first);
  fs::path base = root_ / dir.to_string();
  std::vector<std::pair<std::string, std::string>> extra;
  {
    std::lock_guard lock(mu_);
    if (auto it = extra_entries_.find(dir.object_id()); it != extra_entries_.end()) extra = it->second;
  }
  std::error_code ec;
  if (!fs::is_directory(base, ec) && extra.empty()) {
    co_return ZarvyError(ZarvyErrorCode::NotFound, "dir not found: " + dir.to_string());
  }

  // Entries: every regular file below base by its path relative to base, then the added ones.
  struct Entry {
    std::string path;
    std::optional<fs::path> source;  // the file, or else `content`
    std::string content;
  };
  std::vector<Entry> entries;
  if (fs::is_directory(base, ec)) {
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) entries.push_back({fs::relative(it->path(), base).generic_string(), it->path(), {}});
    }
  }
  for (auto& [path, content] : extra) entries.push_back({std::move(path), std::nullopt, std::move(content)});

  // Every selected entry's place first: one bad name writes nothing at all.
  std::vector<std::pair<const Entry*, fs::path>> selected;
  for (const Entry& e : entries) {
    VESK_CO_TRY(std::optional<fs::path> target, dir_entry_dest(e.path, inner_path, dest));
    if (target) selected.emplace_back(&e, std::move(*target));
  }
  for (const auto& [e, target] : selected) {
    fs::create_directories(target.parent_path(), ec);
    VESK_CO_TRY(auto out, co_await AsyncFileWriter::create(target));
    std::vector<uint8_t> content(e->content.begin(), e->content.end());
    if (e->source) {
      auto read_job = [src = *e->source] { return read_whole(src); };
      VESK_CO_TRY(content, co_await vesk_runtime::spawn_blocking(std::move(read_job)));
    }
    size_t limit = failure ? std::min(failure->second, content.size()) : content.size();
    VESK_CO_TRY(co_await out->write(ByteSpan(content.data(), limit)));
    VESK_CO_TRY(co_await out->flush());
    if (failure) co_return std::move(failure->first);
  }
  co_return ZarvyResult<void>{};
}

struct ScopedFolderClientFactory::Shared {
  fs::path root;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<FolderNamedCacheClient>> made;
  std::function<void(FolderNamedCacheClient&)> setup;
};

ScopedFolderClientFactory::ScopedFolderClientFactory(fs::path root) : shared_(std::make_shared<Shared>()) {
  shared_->root = std::move(root);
  previous_ = set_named_cache_client_factory([s = shared_](const NamedCacheClientConfig& config) {
    auto client = std::make_shared<FolderNamedCacheClient>(s->root, config);
    std::lock_guard lock(s->mu);
    if (s->setup) s->setup(*client);
    s->made.push_back(client);
    return std::shared_ptr<NamedCacheClient>(client);
  });
}

ScopedFolderClientFactory::~ScopedFolderClientFactory() { set_named_cache_client_factory(std::move(previous_)); }

std::vector<std::shared_ptr<FolderNamedCacheClient>> ScopedFolderClientFactory::made() const {
  std::lock_guard lock(shared_->mu);
  return shared_->made;
}

std::shared_ptr<FolderNamedCacheClient> ScopedFolderClientFactory::last() const {
  std::lock_guard lock(shared_->mu);
  return shared_->made.empty() ? nullptr : shared_->made.back();
}

void ScopedFolderClientFactory::on_create(std::function<void(FolderNamedCacheClient&)> setup) {
  std::lock_guard lock(shared_->mu);
  shared_->setup = std::move(setup);
}

}  // namespace vesk_client::testing
