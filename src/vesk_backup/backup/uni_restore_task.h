// One uni restore of a local archive folder into the device's stores, in four stages reported
// to its status: load and verify the archive, restore the key data, the objects, the chunks.
//
//   UniRestoreTask task("t1", RestoreStatusManager());
//   VESK_CO_TRY(co_await task.run(UniRestoreParams{"t1", "/vesk", "", folder, std::nullopt}));
//   // task.status(): phase Complete, result {"Ok":{"index":…,"uni_meta":…}}
//
// A run stops at its first failure and undoes nothing: what it wrote stays, and a second run
// over the same archive finishes the work (every write is atomic, every chunk checked).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vesk_backup/backup/status.h"
#include "vesk_backup/crypto/pw.h"
#include "vesk_util/cache/tracker_cache.h"

namespace vesk_backup {

struct UniRestoreParams {
  std::string id;
  std::string vesk_root;
  std::string isolate;
  std::filesystem::path archive;
  std::optional<ProtectedPassword> password;

  // UniRestoreParams { id: "…", vesk_root: "…", isolate: "…", archive: "…", password: … };
  // the password only ever as "[Protected Password]".
  std::string debug_string() const;
};

// Opens the tracker database of an isolate; by default the process root's.
using TrackerFactory = std::function<ZarvyResult<std::unique_ptr<vesk_util::TrackerCache>>(const std::string& isolate)>;
TrackerFactory default_tracker_factory();

class UniRestoreTask {
 public:
  UniRestoreTask(std::string id, RestoreStatusManager status, TrackerFactory tracker = default_tracker_factory())
      : id_(std::move(id)), status_(std::move(status)), tracker_(std::move(tracker)) {}

  // The outcome goes to the status, then the phase becomes Complete; returns the run's error.
  Task<ZarvyResult<void>> run(UniRestoreParams params) const;
  Task<ZarvyResult<RestoreResult>> run_restore(UniRestoreParams params) const;

  const std::string& id() const { return id_; }
  const RestoreStatusManager& status() const { return status_; }

 private:
  std::string id_;
  RestoreStatusManager status_;
  TrackerFactory tracker_;
};

}  // namespace vesk_backup
