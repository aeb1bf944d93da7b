// Fetches an archive published as a folder: its "index" first, then every object pack and
// every chunk pack the index lists, one after another, into a local folder laid out as the
// archive folder is, so the local restore reads it like any archive folder.
//
//   ArchiveFolderDownloader d(info.url, work);      // a Folder location
//   VESK_CO_TRY(co_await d.download(progress));
//
// The index is outside input: `data_folder` and each pack name must be one plain component
// (InvalidData otherwise) before any URL or path is made of them. Progress: the index sets the
// first total and adds its bytes; then the total becomes the packs' summed lengths while
// completed keeps the index's bytes, so a whole download ends at total plus the index length.
// The first failure ends the download.
#pragma once

#include <filesystem>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/archive_download/def.h"
#include "vesk_backup/archive_download/file_downloader.h"

namespace vesk_backup {

inline constexpr std::string_view kArchiveIndexFile = "index";

class ArchiveFolderDownloader {
 public:
  ArchiveFolderDownloader(RemoteArchiveUrl url, std::filesystem::path local_dir, DownloadOptions options = {})
      : url_(std::move(url)), local_dir_(std::move(local_dir)), options_(std::move(options)) {}

  vesk_runtime::Task<ZarvyResult<void>> download(ArchiveProgressHolder progress) const;
  vesk_runtime::Task<ZarvyResult<ObjectArchiveIndex>> download_index(ArchiveProgressHolder progress) const;
  // Shown as file `file_at` (from 0) of `file_count` when a download has several.
  vesk_runtime::Task<ZarvyResult<void>> download_file(const ObjectArchiveIndex& index, const ObjectPackFileInfo& info,
                                                      ArchiveProgressHolder progress, size_t file_at = 0,
                                                      size_t file_count = 0) const;

 private:
  RemoteArchiveUrl url_;
  std::filesystem::path local_dir_;
  DownloadOptions options_;
};

}  // namespace vesk_backup
