#include "qor_daemon/config/device_config.h"

#include <sys/stat.h>

#include <sstream>
#include <system_error>

#include "qor_daemon/config/text.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/utf8.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::config::device_config";
// How much of a list's text an error quotes.
constexpr size_t kQuotedBytes = 1024;

std::string table_text(const toml::table& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

}  // namespace

ZarvyResult<std::vector<ServiceConfig>> DeviceConfig::load_config() const {
  const std::string path = config_file_.string();
  struct stat st {};
  if (::stat(config_file_.c_str(), &st) != 0) {
    std::string msg = "load device config file not found! file=" + path;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
  }
  std::vector<uint8_t> bytes;
  if (auto r = vesk_base::read_file_append(config_file_, bytes); !r) {
    VESK_LOG_ERROR(kTarget, "load config file error, file={}, err={}", path, r.error().to_string());
    return std::move(r).error();
  }
  std::string text(bytes.begin(), bytes.end());
  if (!vesk_base::is_valid_utf8(text)) {
    ZarvyError err(ZarvyErrorCode::InvalidData, "io_error: stream did not contain valid UTF-8");
    VESK_LOG_ERROR(kTarget, "load config file error, file={}, err={}", path, err.to_string());
    return err;
  }
  return parse_text(text, config_file_);
}

ZarvyResult<std::vector<ServiceConfig>> DeviceConfig::parse_text(std::string_view text,
                                                               const std::filesystem::path& file) {
  auto parsed = vesk_util::TomlHelper::parse(text);
  if (!parsed) {
    // The text may be a stranger's: quoted, and only its start, however long it is.
    std::string msg = "invalid device-config.toml format! value=" + text::quote_if_unsafe(text, kQuotedBytes) + ", " +
                      parsed.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    ZarvyError err(ZarvyErrorCode::InvalidFormat, std::move(msg));
    VESK_LOG_ERROR(kTarget, "load config file error, file={}, err={}", file.string(), err.to_string());
    return err;
  }
  const toml::table& root = *parsed;
  // A TOML document is always a table, so the root check of other readers cannot fail here.
  for (const auto& [key, value] : root) {
    if (key.str() == "service") {
      if (const toml::array* services = value.as_array()) return ServiceConfig::load_service_list(*services);
      std::string msg = "config invalid service node format";
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
    }
    VESK_LOG_WARN(kTarget, "unknown device service config node: {}", text::quote_if_unsafe(key.str()));
  }
  std::string msg = "service node not found in config! " + text::quote_if_unsafe(table_text(root), kQuotedBytes);
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
}

std::string DeviceConfig::to_toml_text(const std::vector<ServiceConfig>& list) {
  if (list.empty()) return "service = []\n";
  std::string out;
  for (const ServiceConfig& s : list) {
    if (!out.empty()) out += "\n";
    out += "[[service]]\n";
    out += "id = " + text::toml_quote(s.id) + "\n";
    out += "name = " + text::toml_quote(s.name) + "\n";
    out += "fid = " + text::toml_quote(s.fid) + "\n";
    out += "version = " + text::toml_quote(s.version) + "\n";
    out += std::string("enable = ") + (s.enable ? "true" : "false") + "\n";
    out += "target_state = \"" + std::string(serialized_name(s.target_state)) + "\"\n";
  }
  return out;
}

}  // namespace qor_daemon
