// Collects every ".desc" file of one or more folder trees, breadth first: sub-folders are
// walked after every folder found before them. Links are followed, but each folder is walked
// once, so a link cycle ends the walk instead of looping it.
//
//   DirObjectsSyncLoader loader({root / "etc/desc/sn"});
//   loader.load();
//   for (auto& [path, bytes] : loader.objects()) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace vesk_util {

class DirObjectsSyncLoader {
 public:
  explicit DirObjectsSyncLoader(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  // Never fails: what cannot be read is logged and left out.
  void load();

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>>& objects() { return objects_; }

 private:
  std::vector<std::filesystem::path> roots_;
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> objects_;
};

}  // namespace vesk_util
