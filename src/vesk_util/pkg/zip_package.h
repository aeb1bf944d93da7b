// The hash of an unpacked service package folder: SHA-256 over the contents of its visible
// files in path order, written byte by byte in upper-case hex without leading zeros (so a
// digest gives 32 to 64 characters). Names, sizes and hidden entries (".hash", ".git") do not
// enter it.
//
//   ZipPackage pkg;
//   pkg.load(folder);
//   VESK_TRY(std::string hash, pkg.calc_hash());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_util {

class ZipPackage {
 public:
  ZipPackage() = default;

  // Lists the files to hash; called once, before calc_hash. A folder that cannot be listed
  // makes calc_hash fail.
  void load(const std::filesystem::path& folder);
  [[nodiscard]] vesk_base::ZarvyResult<std::string> calc_hash();

  const std::optional<std::string>& hash() const { return hash_; }
  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::filesystem::path>& all() const { return all_; }

 private:
  std::optional<std::string> hash_;
  std::filesystem::path root_;
  std::vector<std::filesystem::path> all_;
  std::optional<std::string> load_error_;
};

// Upper-case hex, each byte without its leading zero.
std::string package_hash_text(const std::array<uint8_t, 32>& digest);

}  // namespace vesk_util
