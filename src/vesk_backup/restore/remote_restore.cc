#include "vesk_backup/restore/remote_restore.h"

#include "vesk_base/base/log.h"
#include "vesk_base/codec/json_codec.h"

namespace vesk_backup {

using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_backup::restore::remote_restore";

// The product's manager until the restore is built: it never pretends to have started one.
class UnavailableRestoreManager final : public RemoteRestoreManager {
 public:
  std::vector<std::string> get_tasks() const override { return {}; }
  ZarvyResult<void> start_remote_restore(RemoteRestoreParams params) override {
    std::string msg = "remote restore is not available in this build! task=" + params.id;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::NotSupport, std::move(msg));
  }
  ZarvyResult<RemoteRestoreStatus> get_task_status(std::string_view id) const override { return task_not_found(id); }
  Task<ZarvyResult<void>> abort_task(std::string id) override { co_return task_not_found(id); }
};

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
  return std::make_shared<UnavailableRestoreManager>();
}

}  // namespace vesk_backup
