#include "qor_daemon/config/system_config.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/repo/manager.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/text.h"
#include "vesk_base/base/utf8.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_util::TomlHelper;

constexpr std::string_view kTarget = "qor_daemon::config::system_config";

struct Published {
  std::mutex mu;
  std::shared_ptr<const SystemConfig> config;
};

Published& published() {
  static Published* p = new Published();  // never destroyed: read until exit
  return *p;
}

}  // namespace

std::string ServiceListVersion::debug_string() const {
  return version_ ? "Specific(" + text::debug_quote(*version_) + ")" : "Nightly";
}

std::string SystemConfig::debug_string() const {
  return "SystemConfig { config_desc: " + text::debug_quote(config_desc) +
         ", service_list_version: " + service_list_version.debug_string() +
         ", service_version: " + service_version.debug_string() + ", preview: " + (preview ? "true" : "false") +
         ", target: " + text::debug_quote(target) + " }";
}

vesk_runtime::Task<ZarvyResult<void>> SystemConfig::load_config() {
  return load_config_from(paths().system_config_file(), repo_manager());
}

vesk_runtime::Task<ZarvyResult<void>> SystemConfig::load_config_from(fs::path file, RepoManager& repos) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                      "load system config file not found! file=" + file.string());
  }
  VESK_LOG_DEBUG(kTarget, "will load system-config file: {}", file.string());
  VESK_CO_TRY(toml::table root, load_as_toml(file));
  co_return co_await parse_config(root, repos, file);
}

ZarvyResult<toml::table> SystemConfig::load_as_toml(const fs::path& file) {
  std::vector<uint8_t> bytes;
  auto read = vesk_base::read_file_append(file, bytes);
  std::string text(bytes.begin(), bytes.end());
  if (read && !vesk_base::is_valid_utf8(text)) {
    read = ZarvyError(ZarvyErrorCode::InvalidData, "stream did not contain valid UTF-8");
  }
  if (!read) {
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::IoError,
        "load system config to string error! file=" + file.string() + ", " + read.error().msg());
  }
  auto parsed = TomlHelper::parse(text);
  if (!parsed) {
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::InvalidFormat,
        "load system config invalid format! content=" + text + ", file=" + file.string() + ", " + parsed.error().msg());
  }
  return std::move(parsed).value();
}

vesk_runtime::Task<ZarvyResult<void>> SystemConfig::parse_config(const toml::table& root, RepoManager& repos,
                                                                 fs::path file) {
  // A TOML document is always a table, so the reader's root check cannot fail here.
  for (const auto& [key, value] : root) {
    std::string_view k = key.str();
    if (k == "device") {
      const toml::table* device = value.as_table();
      if (!device)
        co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat, "config invalid device node format");
      VESK_CO_TRY(load_device_info(*device));
    } else if (k == "repository") {
      const toml::array* items = value.as_array();
      if (!items)
        co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                          "config invalid repository node format");
      if (items->empty()) {
        co_return vesk_base::logged_error(
            kTarget, ZarvyErrorCode::InvalidFormat,
            "config repository list is empty! at least one [[repository]] is needed, file=" + file.string());
      }
      VESK_CO_TRY(co_await repos.load(*items));
    } else {
      VESK_LOG_WARN(kTarget, "unknown system config node: {}", k);
    }
  }
  co_return ZarvyResult<void>{};
}

ZarvyResult<void> SystemConfig::load_device_info(const toml::table& device) {
  for (const auto& [key, value] : device) {
    std::string_view k = key.str();
    if (k == "config_desc") {
      VESK_TRY(config_desc, TomlHelper::decode_from_string<std::string>(value));
    } else if (k == "preview") {
      VESK_TRY(preview, TomlHelper::decode_from_boolean(value));
    } else if (k == "service_list_version") {
      VESK_TRY(std::string text, TomlHelper::decode_from_string<std::string>(value));
      std::string_view trimmed = vesk_base::trim_unicode_ws(text);
      service_list_version =
          trimmed == "nightly" ? ServiceListVersion() : ServiceListVersion::specific(std::string(trimmed));
    } else if (k == "service_version") {
      VESK_TRY(std::string text, TomlHelper::decode_from_string<std::string>(value));
      VESK_TRY(service_version, ServiceVersion::from_str(text));
    } else if (k == "target") {
      VESK_TRY(target, TomlHelper::decode_from_string<std::string>(value));
    }
  }
  if (target.empty()) {
    VESK_LOG_ERROR(kTarget, "target not specified!");
    return ZarvyError::from_text("target not specified!");
  }
  return {};
}

vesk_runtime::Task<ZarvyResult<void>> init_system_config() {
  SystemConfig config;
  VESK_CO_TRY(co_await config.load_config());
  VESK_LOG_INFO(kTarget, "init system config: {}", config.debug_string());
  publish_system_config(std::move(config));
  co_return ZarvyResult<void>{};
}

std::shared_ptr<const SystemConfig> get_system_config() {
  std::lock_guard lock(published().mu);
  return published().config;
}

void publish_system_config(SystemConfig config) {
  auto handle = std::make_shared<const SystemConfig>(std::move(config));
  std::lock_guard lock(published().mu);
  published().config = std::move(handle);
}

}  // namespace qor_daemon
