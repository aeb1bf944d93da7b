#include "qor_daemon/repo/repo.h"

#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {
constexpr std::string_view kManagerTarget = "qor_daemon::repo::manager";
}

std::string_view to_string(RepoType type) {
  switch (type) {
    case RepoType::Http: return "Http";
    case RepoType::NamedData: return "NamedData";
    case RepoType::Local: return "Local";
  }
  return "Unknown";
}

RepoPackageInfo::RepoPackageInfo(std::string_view package_id) {
  size_t slash = package_id.find('/');
  fid = std::string(package_id.substr(0, slash));
  if (slash != std::string_view::npos) inner_path = std::string(package_id.substr(slash + 1));
  file_name = std::string(package_id);
  for (char& c : file_name) {
    if (c == '/') c = '_';
  }
}

std::string RepoPackageInfo::full_path() const { return inner_path ? fid + "/" + *inner_path : fid; }

std::string RepoPackageInfo::debug_string() const {
  std::string inner = inner_path ? "Some(\"" + *inner_path + "\")" : "None";
  return "RepoPackageInfo { file_name: \"" + file_name + "\", fid: \"" + fid + "\", inner_path: " + inner + " }";
}

Task<ZarvyResult<void>> Repo::fetch_with_timeout(RepoPackageInfo info, std::filesystem::path local_file,
                                                 std::chrono::nanoseconds bound) {
  // The fetch's own result travels inside the outer one, so that a Timeout of the fetch itself
  // is never taken for the bound passing.
  auto wrapped = [](Repo* repo, RepoPackageInfo i, std::filesystem::path p) -> Task<ZarvyResult<ZarvyResult<void>>> {
    ZarvyResult<void> r = co_await repo->fetch(std::move(i), std::move(p));
    co_return ZarvyResult<ZarvyResult<void>>(std::in_place, std::move(r));
  };
  auto bounded = co_await vesk_runtime::timeout(std::chrono::duration_cast<vesk_runtime::Duration>(bound),
                                                wrapped(this, info, std::move(local_file)));
  if (bounded.has_value()) co_return std::move(bounded).value();
  std::string msg = "fetch from repo timeout: repo=" + std::string(to_string(get_type())) + ", info=" + info.debug_string();
  VESK_LOG_ERROR(kManagerTarget, "{}", msg);
  co_return ZarvyError(ZarvyErrorCode::Timeout, std::move(msg));
}

}  // namespace qor_daemon
