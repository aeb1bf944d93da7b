/*
 * Gathers the bytes of .desc files from folder trees. The list of roots doubles as the work queue:
 * sub-folders are appended while an index moves along it, so afterwards it also holds the folders
 * found. The visited set lasts for one call, so a second call would gather the same files again.
 */
#include "vesk_util/util/dir_loader.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {
constexpr std::string_view kTarget = "vesk_util::util::dir_loader";
}  // namespace

void DirObjectsSyncLoader::load() {
  std::set<std::filesystem::path> visited;  // canonical paths of the folders walked
  for (size_t i = 0; i < roots_.size(); ++i) {
    // A copy, since the push_back below may move the vector's storage while this path is still in
    // use.
    const std::filesystem::path folder = roots_[i];
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec || !visited.insert(canonical).second) continue;

    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
      VESK_LOG_ERROR(kTarget, "read object dir failed! dir={}, {}", folder.string(), ec.message());
      continue;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::filesystem::path path = folder / it->path().filename();
      // Kept apart from ec, so that a failed status of one entry does not end the listing.
      std::error_code sec;
      auto st = std::filesystem::status(path, sec);  // links followed
      if (std::filesystem::is_directory(st)) {
        roots_.push_back(path);
      } else if (std::filesystem::is_regular_file(st)) {
        if (path.extension() != ".desc") {
          VESK_LOG_DEBUG(kTarget, "not desc file: {}", path.string());
          continue;
        }
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!f.good() && !f.eof()) {
          VESK_LOG_ERROR(kTarget, "load object from file failed! file={}, {}", path.string(), "read failed");
          continue;
        }
        objects_.emplace_back(path, std::move(bytes));
      } else {
        // A link whose target is gone also ends up here.
        VESK_LOG_WARN(kTarget, "path is not file: {}", path.string());
      }
    }
    if (ec) VESK_LOG_ERROR(kTarget, "read entry error: {}", ec.message());
  }
}

}  // namespace vesk_util
