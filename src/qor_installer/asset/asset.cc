#include "qor_installer/asset/asset.h"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include "qor_installer/settings.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/channel.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

namespace asset_data {
std::span<const uint8_t> embedded_file(std::string_view relative_path);
}

namespace {

constexpr std::string_view kT = "qor_installer::asset";

// Key of the table -> the embedded file holding its bytes (files of equal content are shared).
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTable = {{
    {"default/vesk_repo.desc", "vesk_repo.desc"},
    {"default/pn.desc", "pn.desc"},
    {"default/app_repo.desc", "app_repo.desc"},
    {"default/gateway.toml", "gateway.full.toml"},
    {"default/app-manager.toml", "app-manager.toml"},
    {"default/debug.toml", "debug.toml"},
    {"default/acl.toml", "acl.toml"},
    {"default/qor-daemon.sh", "qor-daemon.sh"},
    {"default/beta/vesk_repo.desc", "beta/vesk_repo.desc"},
    {"default/beta/pn.desc", "beta/pn.desc"},
    {"synology/vesk_repo.desc", "vesk_repo.desc"},
    {"synology/pn.desc", "pn.desc"},
    {"synology/app_repo.desc", "app_repo.desc"},
    {"synology/gateway.toml", "gateway.short.toml"},
    {"synology/app-manager.toml", "app-manager.toml"},
    {"synology/debug.toml", "debug.toml"},
    {"synology/acl.toml", "acl.toml"},
    {"synology/qor-daemon.sh", "qor-daemon.sh"},
    {"synology/beta/vesk_repo.desc", "beta/vesk_repo.desc"},
    {"synology/beta/pn.desc", "beta/pn.desc"},
    {"vqor/vesk_repo.desc", "vesk_repo.desc"},
    {"vqor/pn.desc", "pn.desc"},
    {"vqor/app_repo.desc", "app_repo.desc"},
    {"vqor/gateway.toml", "gateway.vqor.toml"},
    {"vqor/app-manager.toml", "app-manager.vqor.toml"},
    {"vqor/debug.toml", "debug.vqor.toml"},
    {"vqor/acl.toml", "acl.toml"},
    {"vqor/qor-daemon.sh", "qor-daemon.sh"},
    {"vqor/beta/vesk_repo.desc", "beta/vesk_repo.desc"},
    {"vqor/beta/pn.desc", "beta/pn.desc"},
}};

std::string io_text(const std::error_code& ec) { return ec.message(); }

// A single-quoted shell word: every ' becomes '\''.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

bool replace_line(std::string& text, std::string_view line, const std::string& with) {
  const size_t at = text.find(line);
  if (at == std::string::npos) return false;
  text.replace(at, line.size(), with);
  return true;
}

}  // namespace

ZarvyResult<InstallTarget> InstallTarget::from_str(std::string_view text) {
  if (text == "default") return InstallTarget(Default);
  if (text == "synology") return InstallTarget(Synology);
  if (text == "vqor") return InstallTarget(Vqor);
  if (text == "solo") return InstallTarget(Solo);
  std::string msg = fmt::format("unknown install target: {}", text);
  VESK_LOG_ERROR(kT, "{}", msg);
  return ZarvyError(ZarvyErrorCode::InvalidParam, std::move(msg));
}

std::string_view InstallTarget::to_string() const {
  switch (v_) {
    case Default: return "default";
    case Synology: return "synology";
    case Vqor: return "vqor";
    case Solo: return "solo";
  }
  return "default";
}

std::string_view InstallTarget::asset_folder() const {
  switch (v_) {
    case Synology: return "synology";
    case Vqor: return "vqor";
    case Default:
    case Solo: return "default";
  }
  return "default";
}

std::optional<std::span<const uint8_t>> Asset::get(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  for (const auto& [k, file] : kTable) {
    if (k == key) return asset_data::embedded_file(file);
  }
  return std::nullopt;
}

std::vector<std::string_view> Asset::keys() {
  std::vector<std::string_view> out;
  for (const auto& e : kTable) out.push_back(e.first);
  return out;
}

std::string init_script_for_root(std::span<const uint8_t> embedded, const std::filesystem::path& root) {
  std::string text(embedded.begin(), embedded.end());
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) abs = root;
  abs = abs.lexically_normal();
  std::string root_text = abs.string();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  if (root_text == "/vesk") return text;
  // The daemon of this root, and a pid file of this root's own so that two installations do
  // not share one.
  replace_line(text, "VESK_ROOT=/vesk\n", "VESK_ROOT=" + shell_quote(root_text) + "\n");
  replace_line(text, "PIDFILE=/var/run/qor-daemon.pid\n",
               "PIDFILE=" + shell_quote(root_text + "/run/qor-daemon.init.pid") + "\n");
  return text;
}

QORAsset::QORAsset(InstallTarget target, bool overwrite, std::filesystem::path root, std::filesystem::path init_dir)
    : target_(target), overwrite_(overwrite), root_(std::move(root)), init_dir_(std::move(init_dir)) {
  if (overwrite_) VESK_LOG_INFO(kT, "qor-installer will overwrite all config files!");
}

QORAsset::QORAsset(InstallTarget target, bool overwrite)
    : QORAsset(target, overwrite, vesk_util::get_vesk_root_path(), init_dir()) {}

namespace {

// Steps 1 and 2 of writing an asset: false when an existing destination is kept.
ZarvyResult<bool> prepare_dest(bool overwrite, const std::filesystem::path& dest) {
  // What a killed write left beside the file goes whether or not the file is written again.
  vesk_base::remove_stale_temps_beside(dest);
  std::error_code ec;
  if (!overwrite && std::filesystem::symlink_status(dest, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return false;
  }
  const std::filesystem::path parent = dest.parent_path();
  ec.clear();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) {
    std::string msg = fmt::format("create dir error! dir={}, err={}", parent.string(), io_text(ec));
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  return true;
}

ZarvyResult<void> write_dest(const std::filesystem::path& dest, std::span<const uint8_t> bytes, mode_t mode) {
  auto w = vesk_base::write_file_atomic(dest, bytes, mode);
  if (!w) {
    std::string msg = fmt::format("extract file error! file={}, err={}", dest.string(), w.error().msg());
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
  }
  VESK_LOG_INFO(kT, "extract file success! file={}", dest.string());
  return {};
}

std::span<const uint8_t> lookup(InstallTarget target, std::string_view name) {
  const std::string folder(target.asset_folder());
  const std::string channel(vesk_base::to_string(vesk_base::get_channel()));
  if (auto v = Asset::get(folder + "/" + channel + "/" + std::string(name))) return *v;
  if (auto v = Asset::get(folder + "/" + std::string(name))) return *v;
  vesk_fatal(fmt::format("asset missing from the embedded table: {}/{}", folder, name));
}

}  // namespace

ZarvyResult<void> QORAsset::extract_from_asset(InstallTarget target, bool overwrite,
                                               const std::filesystem::path& dest, std::string_view name) {
  VESK_TRY(bool write, prepare_dest(overwrite, dest));
  if (!write) return {};
  return write_dest(dest, lookup(target, name), 0666);
}

ZarvyResult<void> QORAsset::extract_app_manager() const {
  return extract_from_asset(target_, overwrite_,
                            vesk_util::RootLayout(root_).app_manager_config_file(),
                            "app-manager.toml");
}

ZarvyResult<void> QORAsset::extract_app_repo() const {
  return extract_from_asset(target_, overwrite_, vesk_util::RootLayout(root_).app_repo_desc_file(), "app_repo.desc");
}

ZarvyResult<void> QORAsset::extract_init_script() const {
  const std::filesystem::path dest = init_dir_ / "qor-daemon";
  VESK_TRY(bool write, prepare_dest(overwrite_, dest));
  if (write) {
    const std::string text = init_script_for_root(lookup(InstallTarget::Default, "qor-daemon.sh"), root_);
    VESK_TRY(write_dest(dest, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0755));
  }
  if (::chmod(dest.c_str(), 0755) != 0) {
    std::error_code ec(errno, std::generic_category());
    std::string msg = fmt::format("change file permissions! file={}, err={}", dest.string(), io_text(ec));
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  return {};
}

ZarvyResult<void> QORAsset::extract() const {
  const vesk_util::RootLayout layout(root_);
  const std::filesystem::path etc = layout.etc_dir();
  if (auto r = extract_from_asset(target_, overwrite_, layout.desc_file("vesk_repo"), "vesk_repo.desc"); !r) {
    VESK_LOG_ERROR(kT, "extract vesk repo file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_from_asset(target_, overwrite_, layout.service_config_dir("gateway") / "gateway.toml", "gateway.toml"); !r) {
    VESK_LOG_ERROR(kT, "extract gateway config file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_app_manager(); !r) {
    VESK_LOG_ERROR(kT, "extract app-manager config file err {}", r.error().to_string());
    return r;
  }
  if (auto r = extract_app_repo(); !r) {
    VESK_LOG_ERROR(kT, "extract app repo file err {}", r.error().to_string());
    return r;
  }
  // These three only serve other services; their failures are logged and the install goes on.
  (void)extract_from_asset(target_, overwrite_, etc / "debug.toml", "debug.toml");
  (void)extract_from_asset(target_, overwrite_, layout.service_config_dir("acl") / "acl.toml", "acl.toml");
  (void)extract_from_asset(target_, overwrite_, layout.desc_file("pn"), "pn.desc");
  if (target_ == InstallTarget::Default) VESK_TRY(extract_init_script());
  return {};
}

}  // namespace qor_installer
