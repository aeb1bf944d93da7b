#include "qor_installer/system/system_config_gen.h"

#include <system_error>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/channel.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer::system_config_gen";

constexpr std::string_view kTemplate =
    "[device]\n"
    "target = \"${target}\"\n"
    "config_desc = \"${config_repo}\"\n"
    "#service_list_version = \"nightly\"\n"
    "#service_version = \"default\"\n"
    "#preview = false\n"
    "\n"
    "[[repository]]\n"
    "type = \"${repo_type}\"\n"
    "local_store = \"${repo_store}\"\n";

}  // namespace

std::string SystemConfigGen::content(const std::filesystem::path& root) const {
  std::string text(kTemplate);
  vesk_base::replace_all(text, "${config_repo}", target_ == InstallTarget::Solo ? "local" : "vesk_repo");
  vesk_base::replace_all(text, "${target}", vesk_base::get_target());
  const bool named_data = target_ == InstallTarget::Default || target_ == InstallTarget::Synology;
  vesk_base::replace_all(text, "${repo_type}", named_data ? "named_data" : "local");
  vesk_base::replace_all(text, "${repo_store}",
                         vesk_util::toml_basic_string_body(vesk_util::RootLayout(root).repo_store_dir().string()));
  return text;
}

ZarvyResult<void> SystemConfigGen::gen(bool overwrite) const { return gen(overwrite, vesk_util::get_vesk_root_path()); }

ZarvyResult<void> SystemConfigGen::gen(bool overwrite, const std::filesystem::path& root) const {
  const std::string text = content(root);
  VESK_LOG_INFO(kT, "system-config.toml as follows:\n{}", text);

  const std::filesystem::path dir = vesk_util::RootLayout(root).daemon_config_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::string msg = fmt::format("create system-config etc dir failed! dir={}, err={}", dir.string(), ec.message());
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  const std::filesystem::path file = dir / "system-config.toml";
  vesk_base::remove_stale_temps_beside(file);
  if (std::filesystem::exists(file, ec)) {
    VESK_LOG_WARN(kT, "{} already exists! now will {}.", file.string(), overwrite ? "overwrite" : "skip save");
    if (!overwrite) return {};
  }
  auto w = vesk_base::write_file_atomic(
      file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0666);
  if (!w) {
    std::string msg = fmt::format("save system-config failed! file={}, err={}", file.string(), w.error().msg());
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  VESK_LOG_INFO(kT, "save system-config success! file={}", file.string());
  return {};
}

}  // namespace qor_installer
