// The plain-HTTP package repository and the one GET it is built on.
//
//   VESK_TRY(HttpRepoBase base, HttpRepoBase::create("http://10.0.0.5:8000/pkgs/"));
//   VESK_CO_TRY(Response res, co_await base.request("device-config.toml"));   // any status
//   HttpRepo repo(base);
//   VESK_CO_TRY(co_await repo.fetch(RepoPackageInfo("A/b/c"), local));   // /pkgs/A/b/c, then /pkgs/A_b_c
//
// Only "http" URLs are accepted, and only on an IP address literal: no TLS is spoken, so an
// https URL is refused rather than sent in the clear to port 80, and no name is ever looked up.
// A request path is resolved against the base URL (a base path without a final "/" loses its
// last segment). Each request opens its own connection (close-on-exec), closed with the
// response; redirects are not followed. A request has no time limit of its own; a package
// download waits at most download_idle_timeout() for each next byte, and the caller bounds the
// whole fetch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "qor_daemon/repo/repo.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/http/url.h"

namespace qor_daemon {

class HttpRepoBase {
 public:
  // InvalidParam "invalid http repo url: <text>, <parser error>" for text that is no absolute
  // URL, "unsupport http repo url scheme: ..." for a scheme other than http.
  static ZarvyResult<HttpRepoBase> create(std::string_view url);

  // One GET of `path` resolved against the base URL; a response of any status (non-success
  // ones are warned). The body has not been read: it streams from the connection.
  Task<ZarvyResult<vesk_async_h1::Response>> request(std::string path) const;

  const vesk_async_h1::Url& url() const { return url_; }

 private:
  explicit HttpRepoBase(vesk_async_h1::Url url) : url_(std::move(url)) {}
  vesk_async_h1::Url url_;
};

// How long a package download waits for the source's next byte (the answer's head included)
// before it gives up: process-wide, 120 s until set. The installer sets it from its settings.
std::chrono::nanoseconds download_idle_timeout();
void set_download_idle_timeout(std::chrono::nanoseconds idle);

class HttpRepo final : public Repo {
 public:
  // Bytes read from the connection per step of the copy into the file.
  static constexpr size_t kCopyBufferSize = 256 * 1024;

  explicit HttpRepo(HttpRepoBase base) : base_(std::move(base)) {}

  // The first success answer for the full path, then for file_name (only after a non-success
  // status); Failed when neither path answers with a success status.
  Task<ZarvyResult<vesk_async_h1::Response>> request_pkg(RepoPackageInfo info) const;

  // Streams the body into `local_file` (created or truncated); IoError when the file cannot be
  // written or the body is shorter or longer than its declared length. A declared length that
  // the file system cannot hold with room to spare is refused before the file is made, and an
  // undeclared one stops when that room would go (OutOfLimit either way); a source that sends no
  // byte for download_idle_timeout() fails Timeout, naming it. The caller removes the file
  // after a failure.
  Task<ZarvyResult<void>> fetch(RepoPackageInfo info, std::filesystem::path local_file) override;
  RepoType get_type() const override { return RepoType::Http; }

  const HttpRepoBase& base() const { return base_; }

 private:
  // base_.request under the idle bound: a source that accepts and never answers is a stall.
  Task<ZarvyResult<vesk_async_h1::Response>> request_or_stall(std::string path) const;
  // Timeout, logged with the source's URL.
  ZarvyError stalled(const std::string& path, std::chrono::nanoseconds idle) const;

  HttpRepoBase base_;
};

}  // namespace qor_daemon
