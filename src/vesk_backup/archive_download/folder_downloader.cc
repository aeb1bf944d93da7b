/*
 * Downloads the index, parses it from the local copy, then fetches each listed pack through a file
 * downloader of its own, object packs before chunk packs. The stored URL is the archive's base:
 * each request copies it and sets the file name. One progress record runs through the whole
 * sequence.
 */
#include "vesk_backup/archive_download/folder_downloader.h"

#include "vesk_base/base/log.h"

namespace vesk_backup {

using vesk_runtime::Task;

namespace {
constexpr std::string_view kTarget = "vesk_backup::archive_download::folder_downloader";
}  // namespace

Task<ZarvyResult<ObjectArchiveIndex>> ArchiveFolderDownloader::download_index(ArchiveProgressHolder progress) const {
  VESK_LOG_INFO(kTarget, "will download archive index: url={}", url_.log_text());
  RemoteArchiveUrl u = url_;
  u.file_name = std::string(kArchiveIndexFile);
  VESK_CO_TRY(vesk_async_h1::Url url, u.parse_url());
  VESK_CO_TRY(co_await ArchiveFileDownloader(std::move(url), local_dir_ / kArchiveIndexFile, options_).download(progress));
  // Reads back the file just written to local_dir_, so the download above must have succeeded.
  VESK_CO_TRY(ObjectArchiveIndex index, co_await ObjectArchiveIndexHelper::load(local_dir_));
  VESK_LOG_INFO(kTarget, "download archive index complete: {}", index.debug_string());
  co_return index;
}

Task<ZarvyResult<void>> ArchiveFolderDownloader::download_file(const ObjectArchiveIndex& index,
                                                               const ObjectPackFileInfo& info,
                                                               ArchiveProgressHolder progress, size_t file_at,
                                                               size_t file_count) const {
  // Both texts come from the downloaded index: each must be one plain name, so the same
  // relative path names a file below the base on the server and below local_dir here.
  std::string rel = info.name;
  // With data_folder "data" and a pack named "p1", rel is "data/p1"; without a folder it is "p1".
  // The joined text is used only after both parts have passed their check.
  if (index.data_folder) {
    VESK_CO_TRY(check_safe_component(*index.data_folder, "data_folder"));
    rel = *index.data_folder + "/" + info.name;
  }
  VESK_CO_TRY(check_safe_component(info.name, "pack file name"));
  RemoteArchiveUrl u = url_;
  u.file_name = rel;
  VESK_CO_TRY(vesk_async_h1::Url url, u.parse_url());
  co_return co_await ArchiveFileDownloader(std::move(url), local_dir_ / rel, options_)
      .shown_as_file(file_at, file_count)
      .download(std::move(progress));
}

Task<ZarvyResult<void>> ArchiveFolderDownloader::download(ArchiveProgressHolder progress) const {
  VESK_CO_TRY(ObjectArchiveIndex index, co_await download_index(progress));
  uint64_t total = 0;
  for (const auto& f : index.object_files) total += f.file_len;
  for (const auto& f : index.chunk_files) total += f.file_len;
  VESK_LOG_INFO(kTarget, "will download archive data files: url={}, total={}", url_.log_text(), total);
  // Has to follow the index download, which sets the total to the index's own length if it was
  // still 0.
  progress.reset_total(total);
  const size_t count = index.object_files.size() + index.chunk_files.size();
  size_t at = 0;
  for (const auto* list : {&index.object_files, &index.chunk_files}) {
    // The position runs on across both lists: two object packs and one chunk pack are shown as 0,
    // 1 and 2 of 3.
    for (const auto& f : *list) VESK_CO_TRY(co_await download_file(index, f, progress, at++, count));
  }
  VESK_LOG_INFO(kTarget, "download archive complete! total={}", total);
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
