// Unpacks an archive that was published as one ZIP file into the task's work folder, entry by
// entry, on the blocking pool, with progress in compressed bytes and the task's abort flag
// read before each entry and around each 64 KiB block.
//
//   ArchiveUnzip z(work / "archive", work);
//   VESK_CO_TRY(co_await z.unzip(progress, abort));
//
// Names: cut at NUL, backslashes as separators, only plain components kept ("../../x" is
// written at <work>/x), so nothing lands outside the folder; an entry that would overwrite the
// ZIP being read is refused (InvalidData). Entries become plain files and folders (no modes,
// links or times); an entry of size 0 makes no file. The reader's limits refuse bombs when an
// archive or entry is opened, every entry's size and CRC-32 are checked at its end, and the
// sum of the declared sizes must fit the folder's free space before anything is written.
// A failure or an abort leaves what was written; the task removes its work area.
#pragma once

#include <filesystem>

#include "vesk_backup/archive_download/helper.h"
#include "vesk_backup/archive_download/progress.h"
#include "vesk_util/zip/zip_archive.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

class ArchiveUnzip {
 public:
  ArchiveUnzip(std::filesystem::path archive_file, std::filesystem::path target_dir, BlockingJobs jobs = {},
               vesk_util::ZipLimits limits = {})
      : archive_file_(std::move(archive_file)), target_dir_(std::move(target_dir)), jobs_(std::move(jobs)), limits_(limits) {}

  // unzip_inner as one counted job on the blocking pool.
  vesk_runtime::Task<ZarvyResult<void>> unzip(ArchiveProgressHolder progress, TaskAbortHandler abort) const;
  ZarvyResult<void> unzip_inner(const ArchiveProgressHolder& progress, const TaskAbortHandler& abort) const;

 private:
  std::filesystem::path archive_file_;
  std::filesystem::path target_dir_;
  BlockingJobs jobs_;
  vesk_util::ZipLimits limits_;
};

}  // namespace vesk_backup
