// The key data of an archive written back as device files: each entry names a chunk of the
// archive and a path below the restore's root, holding one file ("File") or a ZIP archive whose
// entries go below that path ("Dir").
//
//   KeyDataRestoreManager m{meta.key_data, loader, restorer, status};
//   VESK_CO_TRY(co_await m.run());   // one entry after another; the first failure ends it
//
// A key-data chunk is checked against its id before anything is written from it (Unmatch).
// ZIP entry names must be enclosed ("a/../b" passes, "../x", "/x" and NUL are refused).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vesk_backup/backup/status.h"
#include "vesk_backup/restore/local.h"

namespace vesk_backup {

// What a key-data folder's ZIP may declare in all; past it the folder is refused unread.
inline constexpr uint64_t kMaxKeyDataDirSize = uint64_t{1} << 30;

class KeyDataRestoreManager {
 public:
  KeyDataRestoreManager(std::vector<KeyDataMeta> list, std::shared_ptr<BackupDataLoader> loader,
                        std::shared_ptr<ObjectRestorer> restorer, RestoreStatusManager status)
      : list_(std::move(list)), loader_(std::move(loader)), restorer_(std::move(restorer)), status_(std::move(status)) {}

  Task<ZarvyResult<void>> run() const;
  Task<ZarvyResult<void>> restore_data(const KeyDataMeta& meta) const;

  // Writes every file entry of the ZIP archive `zip` below `local_path` through the restorer.
  // The fuzz target and the Dir entries share it.
  static Task<ZarvyResult<void>> restore_dir(const ObjectRestorer& restorer, const std::string& local_path,
                                             const std::string& chunk_text, Bytes zip);

 private:
  std::vector<KeyDataMeta> list_;
  std::shared_ptr<BackupDataLoader> loader_;
  std::shared_ptr<ObjectRestorer> restorer_;
  RestoreStatusManager status_;
};

}  // namespace vesk_backup
