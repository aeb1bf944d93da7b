// The device daemon's first system configuration, {root}/etc/qor-daemon/system-config.toml,
// filled in from a fixed template by install target, build target and root folder.
//
//   VESK_TRY(SystemConfigGen(target).gen(overwrite));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qor_installer/asset/asset.h"

namespace qor_installer {

class SystemConfigGen {
 public:
  explicit SystemConfigGen(InstallTarget target) : target_(target) {}

  // The file's text for this target and a root folder.
  std::string content(const std::filesystem::path& root) const;
  // Writes the file under the process's root; an existing one is kept unless `overwrite`.
  ZarvyResult<void> gen(bool overwrite) const;
  ZarvyResult<void> gen(bool overwrite, const std::filesystem::path& root) const;

 private:
  InstallTarget target_;
};

}  // namespace qor_installer
