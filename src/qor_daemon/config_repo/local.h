// The device-config source of the local repository store: {root}/repo_store/device-config.toml.
#pragma once

#include <filesystem>

#include "qor_daemon/config_repo/repo.h"

namespace qor_daemon {

class DeviceConfigLocalRepo final : public DeviceConfigRepo {
 public:
  // {root}/repo_store.
  DeviceConfigLocalRepo();
  explicit DeviceConfigLocalRepo(std::filesystem::path root) : root_(std::move(root)) {}

  // Unknown when root/device-config.toml is no regular file or cannot be read as UTF-8 text.
  vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> fetch() override;
  std::string_view get_type() const override { return "local"; }

 private:
  std::filesystem::path root_;
};

}  // namespace qor_daemon
