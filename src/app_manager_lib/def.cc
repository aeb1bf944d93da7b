#include "app_manager_lib/def.h"

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/log.h"

namespace app_manager_lib {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

namespace {
constexpr std::string_view kTarget = "app_manager_lib::def";

}  // namespace

vesk_base::ZarvyResult<SandBoxMode> sandbox_mode_from_str(std::string_view text) {
  if (text == "no") return SandBoxMode::No;
  if (text == "docker" || text == "default") return SandBoxMode::Docker;
  return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData, fmt::format("unknown app manager sandbox mode type: {}", text));
}

vesk_base::ZarvyResult<RepoMode> repo_mode_from_str(std::string_view text) {
  if (text == "named_data") return RepoMode::NamedData;
  if (text == "local") return RepoMode::Local;
  return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat, fmt::format("invalid repo str {}", text));
}

vesk_base::ZarvyResult<AppSource> app_source_from_str(std::string_view text) {
  if (text == "all") return AppSource::All;
  if (text == "system") return AppSource::System;
  if (text == "user") return AppSource::User;
  return ZarvyError(ZarvyErrorCode::InvalidFormat,
                    fmt::format("unknown variant `{}`, expected one of `all`, `system`, `user`", text));
}

std::string_view to_string(SandBoxMode m) { return m == SandBoxMode::No ? "no" : "docker"; }
std::string_view to_string(RepoMode m) { return m == RepoMode::NamedData ? "nameddata" : "local"; }
std::string_view to_string(AppSource s) {
  switch (s) {
    case AppSource::All: return "all";
    case AppSource::System: return "system";
    case AppSource::User: return "user";
  }
  return "all";
}

}  // namespace app_manager_lib
