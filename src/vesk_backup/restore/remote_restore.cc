#include "vesk_backup/restore/remote_restore.h"

#include "vesk_backup/remote_restore/manager.h"

#include "vesk_base/base/log.h"
#include "vesk_base/codec/json_codec.h"

namespace vesk_backup {

using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_backup::restore::remote_restore";

}  // namespace

std::string_view to_string(RemoteRestoreTaskPhase phase) {
  switch (phase) {
    case RemoteRestoreTaskPhase::Init: return "Init";
    case RemoteRestoreTaskPhase::Download: return "Download";
    case RemoteRestoreTaskPhase::Unpack: return "Unpack";
    case RemoteRestoreTaskPhase::Restore: return "Restore";
    case RemoteRestoreTaskPhase::Complete: return "Complete";
  }
  return "Init";
}

std::string RemoteRestoreStatus::to_json() const {
  using nlohmann::ordered_json;
  ordered_json j = ordered_json::object();
  j["phase"] = std::string(to_string(phase));
  ordered_json res = nullptr;
  if (phase == RemoteRestoreTaskPhase::Complete && result) {
    res = ordered_json::object();
    if (result->has_value()) {
      res["Ok"] = nullptr;
    } else {
      res["Err"] = result->error().encode_json();
    }
  }
  j["result"] = std::move(res);
  auto member = [&](RemoteRestoreTaskPhase p, const std::optional<ordered_json>& v) -> ordered_json {
    if (phase != p || !v) return nullptr;
    return *v;
  };
  j["download_progress"] = member(RemoteRestoreTaskPhase::Download, download_progress);
  j["unpack_progress"] = member(RemoteRestoreTaskPhase::Unpack, unpack_progress);
  j["restore_status"] = member(RemoteRestoreTaskPhase::Restore, restore_status);
  return vesk_base::json_compact_text(j);
}

ZarvyError task_not_found(std::string_view id) {
  std::string msg = "backup task not exists! task=" + std::string(id);
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
}

std::shared_ptr<RemoteRestoreManager> new_remote_restore_manager() {
  return std::make_shared<StandardRemoteRestoreManager>();
}

std::shared_ptr<RemoteRestoreManager> new_remote_restore_manager(const std::filesystem::path& root) {
  RemoteRestoreSettings s = RemoteRestoreSettings::defaults();
  s.temp_dir = root / "tmp";
  s.device_root = root;
  return std::make_shared<StandardRemoteRestoreManager>(std::move(s));
}

}  // namespace vesk_backup
