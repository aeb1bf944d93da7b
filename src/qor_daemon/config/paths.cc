#include "qor_daemon/config/paths.h"

#include "vesk_util_core/util/path_util.h"

namespace qor_daemon {

Paths Paths::under(const std::filesystem::path& root, const std::filesystem::path& tmp) {
  return Paths{
      .system_config_file = root / "etc/qor-daemon/system-config.toml",
      .device_config_file = root / "etc/qor-daemon/device-config.toml",
      .service_root = root / "services",
      .repo_cache_dir = tmp / "repo",
  };
}

Paths Paths::current() { return under(vesk_util::get_vesk_root_path(), vesk_util::get_temp_path()); }

const Paths& paths() {
  // A function-local static: concurrent first users wait for the one construction.
  static const Paths* p = new Paths(Paths::current());  // never destroyed: used until exit
  return *p;
}

}  // namespace qor_daemon
