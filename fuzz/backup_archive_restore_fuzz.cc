// links: vesk_backup vesk_tracker_cache
// A whole archive folder from hostile bytes through the restore's path: the loader (index, key
// check, the verifier over every pack, the packs opened), then the object pass into the blob
// store and the chunk pass into the chunk cache. The input lists the folder's files, each a
// one-byte name length, the name (its "/" make folders), a two-byte little-endian length and the
// bytes; with the first byte odd, the index's pack lengths and hashes are set to the packs' own
// first, so that mutated packs get past the verifier to the passes. The restore either ends or
// fails with an error; it writes nothing outside the root it restores into, leaves the archive
// folder as it was, and creates no link.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk_backup/data/local_loader.h"
#include "vesk_backup/uni_backup/restore.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

void require(bool ok) {
  if (!ok) abort();
}

const fs::path& top() {
  static const fs::path t = [] {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    std::string tmpl = "/tmp/vesk_fuzz_restore_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    return fs::path(tmpl);
  }();
  return t;
}

// The files the input lists; a name that would leave the folder is not the harness's to write.
Files input_files(const uint8_t* data, size_t size) {
  Files files;
  size_t at = 1;
  while (at < size && files.size() < 32) {
    size_t n = data[at++];
    if (size - at < n + 2) break;
    std::string name(reinterpret_cast<const char*>(data + at), n);
    at += n;
    size_t len = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    len = std::min(len, size - at);
    std::string body(reinterpret_cast<const char*>(data + at), len);
    at += len;
    fs::path p(name);
    bool plain = !name.empty() && p.is_relative() && name.find('\0') == std::string::npos;
    for (const auto& part : p) plain = plain && part != ".." && part != "." && !part.empty();
    if (plain) files[p.lexically_normal().string()] = std::move(body);
  }
  return files;
}

// The index with each listed pack's length and hash set to those of the file it names.
void match_index(Files& files) {
  auto it = files.find("index");
  if (it == files.end()) return;
  auto index = nlohmann::json::parse(it->second, nullptr, false);
  if (!index.is_object()) return;
  std::string folder;
  if (auto d = index.find("data_folder"); d != index.end() && d->is_string()) folder = d->get<std::string>() + "/";
  for (const char* list : {"object_files", "chunk_files"}) {
    auto l = index.find(list);
    if (l == index.end() || !l->is_array()) continue;
    for (auto& pack : *l) {
      if (!pack.is_object() || !pack.contains("name") || !pack["name"].is_string()) continue;
      auto f = files.find(fs::path(folder + pack["name"].get<std::string>()).lexically_normal().string());
      if (f == files.end()) continue;
      pack["hash"] = vesk_base::hash_data(std::string_view(f->second)).to_hex();
      pack["file_len"] = f->second.size();
    }
  }
  it->second = index.dump();
}

Files read_tree(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    require(!e.is_symlink());
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Files files = input_files(data, size);
  if (data[0] & 1) match_index(files);
  const fs::path archive = top() / "archive", root = top() / "root", tracker = top() / "tracker";
  std::error_code ec;
  for (const auto& p : {archive, root, tracker}) fs::remove_all(p, ec);
  fs::create_directories(archive);
  fs::create_directories(tracker);
  Files written;
  for (const auto& [name, body] : files) {
    fs::create_directories((archive / name).parent_path(), ec);
    if (ec || fs::is_directory(archive / name)) continue;  // a name that is also a folder
    std::ofstream(archive / name, std::ios::binary) << body;
    written[name] = body;
  }

  using vesk_runtime::block_on;
  auto loader = block_on(vesk_backup::ArchiveLocalFileLoader::load(archive, std::nullopt));
  if (loader) {
    auto restorer = block_on(vesk_backup::StackLocalObjectRestorer::create(root, ""));
    auto db = vesk_tracker_cache::SqliteDBDataCache::open(tracker, "", {});
    require(restorer.has_value() && db.has_value());
    vesk_backup::UniRestoreManager manager{"fuzz", *loader, *restorer, vesk_backup::UniRestoreDataFilter(),
                                           vesk_backup::RestoreStatusManager(),
                                           vesk_backup::ChunkTrackerFixer(std::shared_ptr(std::move(*db)))};
    (void)block_on(manager.run());
  }

  for (const auto& e : fs::directory_iterator(top())) {
    require(e.path() == archive || e.path() == root || e.path() == tracker);
  }
  require(read_tree(archive) == written);
  if (fs::exists(root)) (void)read_tree(root);  // no link below the root
  return 0;
}
