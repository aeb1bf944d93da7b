// The clean-up of one service folder's old version folders: one pass removes every folder in
// it except the names to keep, the one the "version" file names, "current" and the folder of
// this service folder that "current" links to.
//
//   LocalPackageManager gc(paths().service_root() / "gateway");
//   VESK_CO_TRY(co_await gc.gc({"P1"}));
//   start_delayed_gc(service_dir, "P1", std::chrono::seconds(60));   // detached, one pass
//
// Only entries directly in the service folder are ever removed (a link to a folder removes the
// link, never what it points to), and a pass refuses a service folder whose last component is
// not a plain name, so a service-list entry cannot point it anywhere else.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

using vesk_base::ZarvyResult;
using vesk_runtime::Task;

class LocalPackageManager {
 public:
  explicit LocalPackageManager(std::filesystem::path service_dir) : service_dir_(std::move(service_dir)) {}

  Task<ZarvyResult<void>> gc(std::vector<std::string> keep);
  // The same pass on the calling thread.
  ZarvyResult<void> gc_blocking(std::vector<std::string> keep) const;

 private:
  std::filesystem::path service_dir_;
};

// Starts the delayed one-pass clean-up as a detached task.
void start_delayed_gc(std::filesystem::path service_dir, std::string package_fid, std::chrono::milliseconds delay);

}  // namespace qor_daemon
