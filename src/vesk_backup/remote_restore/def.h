// The checks on a remote restore's parameters, made by the bind service's route and again by
// the manager, since the parameters come from anyone on the LAN and decide which folders the
// restore writes: the id one plain folder name ([A-Za-z0-9_-]{1,64}), `vesk_root` absolute and
// the device's root or below it, `isolate` one plain name ([A-Za-z0-9_.-]{1,64}, not "." or
// ".."), and an archive URL whose scheme, when it has one, is http or https.
//
//   VESK_TRY(check_remote_restore_params(params, vesk_util::get_vesk_root_path()));
//
// Failures are InvalidParam naming the field at fault, logged.
#pragma once

#include <filesystem>
#include <string_view>

#include "vesk_backup/restore/remote_restore.h"

namespace vesk_backup {

ZarvyResult<void> check_remote_restore_params(const RemoteRestoreParams& params, const std::filesystem::path& device_root);
// Only the id's rule.
ZarvyResult<void> check_remote_restore_id(std::string_view id);

}  // namespace vesk_backup
