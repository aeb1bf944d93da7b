/*
 * Checks a remote restore's parameters before anything acts on them. The id, the archive URL's
 * scheme, the restore root and the isolate are looked at in that order, and the first failure
 * returns, so one error names one field. An absent root or isolate passes. Both name checks share
 * one character filter, while the root check compares resolved paths.
 */
#include "vesk_backup/remote_restore/def.h"

#include <system_error>

#include "vesk_backup/archive_download/def.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_backup {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_backup::remote_restore::def";

// The length counts bytes, and a byte outside ASCII matches none of the ranges. The tests for "."
// and ".." matter when dots are allowed: "..." passes then, ".." does not.
bool plain_name(std::string_view s, bool allow_dot) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || (allow_dot && c == '.');
    if (!ok) return false;
  }
  return true;
}

// Whether `inner` is `outer` or lies below it, after resolving what exists of both (so a link
// inside the root that points out of it does not pass).
bool within(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) o = outer.lexically_normal();
  fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) i = inner.lexically_normal();
  // Whole components are compared, not characters: for the root /data/dev, the path /data/dev2
  // fails at "dev2" against "dev".
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // a trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  for (; ii != i.end(); ++ii) {
    if (*ii == "..") return false;
  }
  return true;
}

}  // namespace

ZarvyResult<void> check_remote_restore_id(std::string_view id) {
  if (plain_name(id, false)) return {};
  return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam, "invalid restore task id! id=" + std::string(id));
}

ZarvyResult<void> check_remote_restore_params(const RemoteRestoreParams& p, const fs::path& device_root) {
  VESK_TRY(check_remote_restore_id(p.id));
  if (!remote_archive_scheme_allowed(p.remote_archive)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                   "invalid remote archive url, only http and https are allowed! url=" +
                                       RemoteArchiveInfo::parse(p.remote_archive).url.log_text());
  }
  if (p.vesk_root) {
    fs::path r(*p.vesk_root);
    // A NUL is refused since system calls stop at it and would use a shorter path than the one
    // compared. The absolute test comes before within(), which would resolve a relative path
    // against the current directory.
    if (p.vesk_root->find('\0') != std::string::npos || !r.is_absolute() || !within(device_root, r)) {
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                     "invalid restore root, it must be the device's root or under it! vesk_root=" + *p.vesk_root);
    }
  }
  if (p.isolate && !plain_name(*p.isolate, true)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam, "invalid restore isolate! isolate=" + *p.isolate);
  }
  return {};
}

}  // namespace vesk_backup
