// archive-dump <folder> [--password P]: prints a backup archive folder's index (as JSON), the
// check of its packs against the index, then the ids of every object and every chunk in walk
// order. Exit status 0 when the archive loads and both walks end cleanly, 1 otherwise, 2 on a
// usage error. A tool for tests and for looking into an archive by hand.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/archive/verifier.h"
#include "vesk_backup/data/local_loader.h"
#include "vesk_runtime/runtime.h"

namespace {

using vesk_backup::ArchiveLocalFileLoader;
using vesk_runtime::Task;

void print_list(std::string_view kind, const vesk_backup::ObjectArchiveFileListVerifyResult& list) {
  for (const auto& f : list.list) {
    fmt::print("  {} {}: {}\n", kind, f.file, f.result ? std::string("ok") : f.result.error().to_string());
  }
}

Task<int> dump(std::filesystem::path folder, std::optional<vesk_backup::ProtectedPassword> password) {
  auto index = co_await vesk_backup::ObjectArchiveIndexHelper::load(folder);
  if (!index) {
    fmt::print("index: {}\n", index.error().to_string());
    co_return 1;
  }
  fmt::print("index: {}\n", index->encode_json().dump());
  vesk_backup::ObjectArchiveVerifier verifier(folder);
  auto verified = co_await verifier.verify(*index);
  if (!verified) {
    fmt::print("verify: {}\n", verified.error().to_string());
  } else {
    fmt::print("verify: valid={}\n", verified->valid);
    print_list("object", verified->object_files);
    print_list("chunk", verified->chunk_files);
  }
  auto loaded = co_await ArchiveLocalFileLoader::load(folder, std::move(password));
  if (!loaded) {
    fmt::print("load: {}\n", loaded.error().to_string());
    co_return 1;
  }
  const vesk_backup::BackupDataLoader& loader = **loaded;
  int status = 0;
  fmt::print("objects:\n");
  for (;;) {
    auto next = co_await loader.next_object();
    if (!next) {
      fmt::print("  {}\n", next.error().to_string());
      status = 1;
      break;  // a pack that fails to open fails every later step
    }
    if (!*next) break;
    fmt::print("  {}\n", (*next)->first.to_string());
  }
  fmt::print("chunks:\n");
  for (;;) {
    auto next = co_await loader.next_chunk();
    if (!next) {
      fmt::print("  {}\n", next.error().to_string());
      status = 1;
      break;
    }
    if (!*next) break;
    fmt::print("  {}\n", (*next)->first.to_string());
  }
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> folder;
  std::optional<vesk_backup::ProtectedPassword> password;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--password" && i + 1 < argc) {
      password = vesk_backup::ProtectedPassword::from_str(argv[++i]);
    } else if (!folder && !arg.starts_with("--")) {
      folder = std::string(arg);
    } else {
      folder.reset();
      break;
    }
  }
  if (!folder) {
    std::fputs("usage: archive-dump <folder> [--password P]\n", stderr);
    return 2;
  }
  auto status = vesk_runtime::block_on(dump(*folder, std::move(password)));
  std::fflush(stdout);
  return status ? *status : 1;
}
