// Fetches one file of a remote archive by HTTP GET into one local file, streamed through one
// 64 KiB buffer, with its progress in the step's record.
//
//   ArchiveFileDownloader d(url, work / "archive");
//   VESK_CO_TRY(co_await d.download(progress));
//
// Plain TCP for http, TLS for https: the server's chain is checked against the system's roots
// (or `DownloadOptions::ca_file`; OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR also apply), with
// the host name checked and sent as SNI. Redirects are not followed (a 3xx fails like any
// status outside 200..299). The answer must announce its length, which is checked before the
// file is created; nothing past it is read, and a body that ends short fails
// ConnectionAborted. No time-out of its own: an abort of the task ends a stalled download.
// The announced length must fit the free space of the file's file system less a reserve (5 %,
// at most 1 GiB), and the rest of it must still fit at every write: otherwise OutOfLimit, naming
// the size and the free space, and the file is removed at once. Any other failure leaves what
// was written; the task removes its whole work area. The transfer is shown on standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vesk_async_h1/http/url.h"
#include "vesk_backup/archive_download/helper.h"
#include "vesk_backup/archive_download/progress.h"
#include "vesk_runtime/task.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

inline constexpr size_t kDownloadBlockSize = 64 * 1024;

struct DownloadOptions {
  // Trusted roots in PEM for https; the system's when absent.
  std::optional<std::string> ca_file;
  // Counts the file writes on the blocking pool (the task's abort waits for them).
  BlockingJobs jobs;
};

class ArchiveFileDownloader {
 public:
  ArchiveFileDownloader(vesk_async_h1::Url url, std::filesystem::path file, DownloadOptions options = {})
      : url_(std::move(url)), file_(std::move(file)), options_(std::move(options)) {}

  vesk_runtime::Task<ZarvyResult<void>> download(ArchiveProgressHolder progress) const;

  // Shown on standard error as file `index` (from 0) of `count`, where a download has several.
  ArchiveFileDownloader&& shown_as_file(size_t index, size_t count) && {
    file_index_ = index;
    file_count_ = count;
    return std::move(*this);
  }

 private:
  vesk_runtime::Task<ZarvyResult<void>> transfer(const ArchiveProgressHolder& progress) const;

  vesk_async_h1::Url url_;
  std::filesystem::path file_;
  DownloadOptions options_;
  size_t file_index_ = 0;
  size_t file_count_ = 0;
};

}  // namespace vesk_backup
