/*
 * Runs one HTTP GET and streams its body to disk, awaiting the network on the task and handing
 * file work to the blocking pool. The public call brackets the transfer with the begin and finish
 * of the progress record. The transfer checks status and announced length before it creates the
 * file, then alternates one read and one write through a single buffer until the body ends. Pool
 * jobs hold copies or shared handles of what they use, because a cancelled task can leave them
 * running.
 */
#include "vesk_backup/archive_download/file_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_backup/archive_download/file_io.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/progress.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_backup {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::Task;

using archive_download_internal::disk_space;
using archive_download_internal::DiskSpace;
using archive_download_internal::errno_text;
using archive_download_internal::write_all_fd;

namespace {

constexpr std::string_view kTarget = "vesk_backup::archive_download::file_downloader";


// The scheme picks the transport and is compared exactly. An empty host, or a missing port without
// a known default, ends InvalidParam before a connection is tried.
Task<ZarvyResult<std::shared_ptr<vesk_async_h1::AsyncStream>>> open_stream(const vesk_async_h1::Url& url,
                                                                           const DownloadOptions& options) {
  auto port = url.port_or_known_default();
  if (!port || url.host().empty()) co_return ZarvyError(ZarvyErrorCode::InvalidParam, "no host or port in the url");
  if (url.scheme() == "https") {
    VESK_CO_TRY(auto tls, vesk_async_h1::TlsConnector::create(vesk_async_h1::TlsOptions{options.ca_file}));
    co_return co_await tls.connect(url.host(), *port);
  }
  if (url.scheme() == "http") co_return co_await vesk_async_h1::connect_tcp(url.host(), *port);
  co_return ZarvyError(ZarvyErrorCode::NotSupport, "unsupported url scheme: " + url.scheme());
}


// Used with written = 0 before the file is opened, and with the running count before a block. It
// only builds the error inside a pool job; transfer passes on its OutOfLimit code and message.
ZarvyError no_space_error(const fs::path& file, uint64_t len, uint64_t written, const DiskSpace& space) {
  return ZarvyError(ZarvyErrorCode::OutOfLimit,
                    fmt::format("not enough disk space for the remote archive! file={}, size={} bytes, written={} "
                                "bytes, free={} bytes, of which {} bytes stay free for the device",
                                file.string(), len, written, space.free, space.reserve()));
}

}  // namespace

// The total starts at 0 because the length is known only from the answer's header; transfer fills
// it in. The result is held in r so that the current file is finished after a failure too.
Task<ZarvyResult<void>> ArchiveFileDownloader::download(ArchiveProgressHolder progress) const {
  progress.begin_file(file_.string(), 0);
  auto r = co_await transfer(progress);
  progress.finish_current_file();
  co_return r;
}

Task<ZarvyResult<void>> ArchiveFileDownloader::transfer(const ArchiveProgressHolder& progress) const {
  // The query may carry a signature: logs and errors name the URL without its values.
  const std::string url = url_.log_text();
  auto fail = [&](ZarvyErrorCode code, std::string msg) { return vesk_base::logged_error(kTarget, code, std::move(msg)); };

  auto stream = co_await open_stream(url_, options_);
  if (!stream) {
    co_return fail(ZarvyErrorCode::ConnectFailed,
                   "get from remote archive url failed! url=" + url + ", " + stream.error().to_string());
  }
  std::shared_ptr<vesk_async_h1::AsyncStream> s = *stream;
  // Shuts the stream down on each way out of the coroutine. Being declared before res, it is
  // destroyed after it, so the response body is gone before its stream is shut down.
  struct Close {
    std::shared_ptr<vesk_async_h1::AsyncStream> s;
    ~Close() { s->shutdown(); }
  } close{s};
  auto res = co_await vesk_async_h1::client::connect(s, vesk_async_h1::Request(vesk_async_h1::Method::Get, url_));
  if (!res) {
    co_return fail(ZarvyErrorCode::ConnectFailed,
                   "get from remote archive url failed! url=" + url + ", " + res.error().to_string());
  }
  if (res->status < 200 || res->status > 299) {
    co_return fail(ZarvyErrorCode::Failed,
                   "get from remote archive url failed! url=" + url + ", status=" + std::to_string(res->status));
  }
  // The client frames an answer without Content-Length or chunking as empty: only the header
  // itself says whether a length was announced.
  std::optional<uint64_t> announced = res->body.len();
  if (!announced || !res->headers.contains("content-length")) {
    co_return fail(ZarvyErrorCode::InvalidFormat,
                   "get content-length header from remote archive response but not found! url=" + url);
  }
  const uint64_t len = *announced;
  progress.reset_current_file_total(len);
  VESK_LOG_INFO(kTarget, "will download archive file: {} -> {}, len={}bytes", url, file_.string(), len);

  fs::path file = file_;
  auto open_file = [file, len]() -> ZarvyResult<vesk_base::UniqueFd> {
    fs::path dir = file.parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return ZarvyError(ZarvyErrorCode::IoError, "create local archive dir failed! dir=" + dir.string() + ", " + ec.message());
    }
    // The directory has to exist by now, as statvfs needs an existing path. A bare file name has
    // an empty parent and is measured at the current directory.
    VESK_TRY(DiskSpace space, disk_space(dir.empty() ? fs::path(".") : dir));
    // Refused before O_TRUNC, so an earlier file of that name keeps its content. With 10 GiB in
    // total and 2 GiB free the reserve is 512 MiB, so up to 1.5 GiB is accepted.
    if (len > space.usable()) return no_space_error(file, len, 0, space);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return ZarvyError(ZarvyErrorCode::IoError,
                        "create local archive file for write but failed! file=" + file.string() + ", " + errno_text(errno));
    }
    return vesk_base::UniqueFd(fd);
  };
  auto opened = co_await options_.jobs.run(std::move(open_file));
  if (!opened) {
    co_return fail(opened.error().code() == ZarvyErrorCode::OutOfLimit ? ZarvyErrorCode::OutOfLimit
                                                                       : ZarvyErrorCode::IoError,
                   opened.error().msg());
  }
  // Shared so that the descriptor stays open until both the coroutine and a write job still
  // running have let go; closing it earlier could let its number be reused under that job.
  auto fd = std::make_shared<vesk_base::UniqueFd>(std::move(*opened));

  // What a refusal for space wrote goes at once: the disk is what ran short.
  auto remove_partial = [this] {
    // Removal errors are dropped, since the write error is the one to report. Called for each
    // failed write job; a failed read or a short body leaves the file in place.
    std::error_code ec;
    fs::remove(file_, ec);
  };
  vesk_base::ProgressWriter shown("download archive " + file_.filename().string(), len);
  shown.set_files(file_index_, file_count_);
  // Shared with the write job, which a cancelled task leaves running on the pool.
  auto buf = std::make_shared<std::vector<uint8_t>>(kDownloadBlockSize, 0);
  uint64_t written = 0;
  while (true) {
    auto n = co_await res->body.read(vesk_base::MutByteSpan(buf->data(), buf->size()));
    if (!n) {
      co_return fail(ZarvyErrorCode::ConnectionAborted,
                     "read data from remote failed! url=" + url + ", " + n.error().to_string());
    }
    if (*n == 0) break;
    const size_t got = *n;
    // The rest must still fit as the disk fills from elsewhere; a full disk stops the device.
    auto write_block = [fd, buf, got, file, len, written]() -> ZarvyResult<void> {
      // Measures the whole rest, this block included, because written was captured before it: with
      // 100 MiB announced and 60 MiB written, 40 MiB must be usable.
      VESK_TRY(DiskSpace space, disk_space(file.parent_path().empty() ? fs::path(".") : file.parent_path()));
      if (len - written > space.usable()) return no_space_error(file, len, written, space);
      return write_all_fd(fd->get(), buf->data(), got);
    };
    auto w = co_await options_.jobs.run(std::move(write_block));
    if (!w) {
      remove_partial();
      if (w.error().code() == ZarvyErrorCode::OutOfLimit) co_return fail(ZarvyErrorCode::OutOfLimit, w.error().msg());
      co_return fail(ZarvyErrorCode::IoError,
                     "write buf to local archive file but failed! file=" + file_.string() + ", " + w.error().msg());
    }
    written += got;
    progress.update_current_file_progress(got);
    shown.advance(got);
  }
  // The loop ends on a zero read whatever the count, so a body cut short shows up here.
  if (written != len) {
    co_return fail(ZarvyErrorCode::ConnectionAborted,
                   "read data from remote failed! url=" + url + ", body ended after " + std::to_string(written) +
                       " of " + std::to_string(len) + " bytes");
  }
  // release() gives up ownership before the close, so the descriptor is not closed a second time
  // by its owner, even when the close fails.
  auto close_file = [fd]() -> ZarvyResult<void> {
    // The file is the task's scratch copy, removed after the restore and after a crash: it is
    // closed with its error checked, not synced.
    if (::close(fd->release()) != 0) return ZarvyError(ZarvyErrorCode::IoError, errno_text(errno));
    return {};
  };
  auto flushed = co_await options_.jobs.run(std::move(close_file));
  if (!flushed) {
    co_return fail(ZarvyErrorCode::IoError, "flush local file error! file=" + file_.string() + ", " + flushed.error().msg());
  }
  shown.finish();
  VESK_LOG_INFO(kTarget, "download archive file complete: {} -> {}, len={}bytes", url, file_.string(), len);
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
