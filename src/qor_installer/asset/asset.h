// The install targets and the configuration files, device descriptions and init script that
// the installer carries inside its executable for each of them.
//
//   VESK_TRY(InstallTarget target, InstallTarget::from_str("default"));
//   QORAsset asset(target, overwrite);
//   VESK_TRY(asset.extract());        // writes {root}/etc/... and the init script
//
// A file is looked up as "<target folder>/<channel>/<name>" first, then "<target folder>/<name>";
// only the beta channel has variants (of vesk_repo.desc and pn.desc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vesk_base/base/error.h"

namespace qor_installer {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

class InstallTarget {
 public:
  enum Value : uint8_t { Default = 0, Synology = 1, Vqor = 2, Solo = 3 };
  constexpr InstallTarget(Value v) : v_(v) {}  // NOLINT: reads like an enumerator
  constexpr Value value() const { return v_; }

  // Exactly one of the four texts, case-sensitive; anything else is logged and fails
  // InvalidParam "unknown install target: <text>".
  static ZarvyResult<InstallTarget> from_str(std::string_view text);
  std::string_view to_string() const;
  // The folder of the embedded table that holds the target's files ("solo" shares "default").
  std::string_view asset_folder() const;

  friend constexpr bool operator==(InstallTarget, InstallTarget) = default;

 private:
  Value v_;
};

// The embedded file table: 30 keys, "<folder>/<name>" and "<folder>/beta/<name>".
class Asset {
 public:
  // Backslashes in `path` count as "/"; nullopt for a key that is not in the table.
  static std::optional<std::span<const uint8_t>> get(std::string_view path);
  static std::vector<std::string_view> keys();
};

// The text of the init script for a root folder: the embedded script as it stands for the
// default root "/vesk"; for another root its daemon and pid-file lines name that root instead,
// shell-quoted.
std::string init_script_for_root(std::span<const uint8_t> embedded, const std::filesystem::path& root);

class QORAsset {
 public:
  // Files under `root`; `init_dir` receives the init script (target "default" only).
  QORAsset(InstallTarget target, bool overwrite, std::filesystem::path root, std::filesystem::path init_dir);
  QORAsset(InstallTarget target, bool overwrite);  // the process's root, the init folder of the settings

  InstallTarget target() const { return target_; }
  bool overwrite() const { return overwrite_; }

  // Writes one asset. Without overwrite an existing destination is kept untouched. The file is
  // replaced atomically: an interrupted write leaves the old file or the new one.
  static ZarvyResult<void> extract_from_asset(InstallTarget target, bool overwrite,
                                              const std::filesystem::path& dest, std::string_view name);

  ZarvyResult<void> extract() const;
  ZarvyResult<void> extract_app_manager() const;
  ZarvyResult<void> extract_app_repo() const;

 private:
  ZarvyResult<void> extract_init_script() const;

  InstallTarget target_;
  bool overwrite_;
  std::filesystem::path root_;
  std::filesystem::path init_dir_;
};

}  // namespace qor_installer

template <>
struct fmt::formatter<qor_installer::InstallTarget> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qor_installer::InstallTarget t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
