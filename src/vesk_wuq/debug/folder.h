// The one folder the debug console reads and writes in. Paths from a command line (files to
// store, files to write, device description files) are taken only when they lie inside it: a
// relative path is taken under the folder, an absolute one must already be under it, and "..",
// NUL and links that lead outside are refused. So a connection to the console can read and
// write nothing else.
//
//   ConsoleFolder folder("/var/wuq/debug");
//   VESK_TRY(std::filesystem::path p, folder.resolve("blob"));   // "/var/wuq/debug/blob"
#pragma once

#include <filesystem>
#include <string_view>

#include "vesk_base/base/error.h"

namespace vesk_wuq::debug {

class ConsoleFolder {
 public:
  // An empty root refuses every path.
  explicit ConsoleFolder(std::filesystem::path root);

  // The path inside the folder that `text` names, or PermissionDenied naming `text`.
  vesk_base::ZarvyResult<std::filesystem::path> resolve(std::string_view text) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace vesk_wuq::debug
