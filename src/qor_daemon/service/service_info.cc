#include "qor_daemon/service/service_info.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "qor_daemon/config/text.h"
#include "qor_daemon/package/package.h"
#include "qor_daemon/package/work_gate.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_util/pkg/zip_package.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::service::service_info";

bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A value of package.cfg as it goes into a message: JSON text (strings escaped), at most
// kQuotedBytes long and kQuotedDepth deep, whatever the package nests; the JSON library's own
// writer recurses once per level and a deep enough description ends the process.
constexpr size_t kQuotedBytes = 256;
constexpr int kQuotedDepth = 8;

void append_bounded_json(const nlohmann::json& v, std::string& out, int depth) {
  if (out.size() > kQuotedBytes) return;
  if (!v.is_structured()) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  const bool is_object = v.is_object();
  if (depth >= kQuotedDepth && !v.empty()) {
    out += is_object ? "{...}" : "[...]";
    return;
  }
  out += is_object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end() && out.size() <= kQuotedBytes; ++it) {
    if (!first) out += ',';
    first = false;
    if (is_object) out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ':';
    append_bounded_json(*it, out, depth + 1);
  }
  out += is_object ? '}' : ']';
}

std::string bounded_json(const nlohmann::json& v) {
  std::string out;
  append_bounded_json(v, out, 0);
  if (out.size() > kQuotedBytes) {
    size_t cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

}  // namespace

std::string_view to_string(PackageReadiness state) {
  switch (state) {
    case PackageReadiness::Unchecked: return "Unchecked";
    case PackageReadiness::Absent: return "Absent";
    case PackageReadiness::Fetching: return "Fetching";
    case PackageReadiness::Broken: return "Broken";
    case PackageReadiness::Ready: return "Ready";
  }
  return "Unknown";
}

std::string package_fid(std::string_view fid) { return std::string(fid.substr(0, fid.find('/'))); }

std::variant<PackageCfg, PackageCfgError> parse_package_cfg(std::string_view text) {
  nlohmann::json cfg = nlohmann::json::parse(text, nullptr, false);
  if (cfg.is_discarded()) return PackageCfgError{PackageCfgFault::NotJson, "not valid JSON"};
  if (!cfg.is_object()) return PackageCfgError{PackageCfgFault::NotObject, "top level"};
  PackageCfg out;
  // nlohmann::json keeps an object's keys sorted.
  for (auto& [key, value] : cfg.items()) {
    if (key == "scripts") {
      if (!value.is_object()) {
        return PackageCfgError{PackageCfgFault::BadScripts, bounded_json(value)};
      }
      out.scripts.emplace();
      for (auto& [sname, line] : value.items()) {
        if (line.is_string()) {
          (*out.scripts)[sname] = line.get<std::string>();
        } else {
          out.skipped.push_back(bounded_json(line));
        }
      }
    } else if (key == "version" && value.is_string()) {
      out.version = value.get<std::string>();
    }
  }
  return out;
}

ServicePackageInfo::ServicePackageInfo(const ServiceConfig& config, fs::path tmp_base)
    : name_(config.name),
      version_(config.version),
      fid_(package_fid(config.fid)),
      full_fid_(config.fid),
      is_qor_daemon_(config.name == "qor-daemon"),
      tmp_base_(std::move(tmp_base)) {}

void ServicePackageInfo::bind(const fs::path& service_dir) {
  root_ = service_dir;
  fs::path dir = service_dir / fid_;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      VESK_LOG_ERROR(kTarget, "create service current dir failed! dir={}, err={}", dir.string(), ec.message());
    } else {
      VESK_LOG_INFO(kTarget, "create current dir: {} {}", name_, dir.string());
    }
  }
  VESK_LOG_INFO(kTarget, "service current dir: {} {}", name_, dir.string());
  current_ = dir;
  if (!scripts_.empty()) bind_scripts();
}

void ServicePackageInfo::bind_scripts() {
  if (!current_) return;
  std::string dir = current_->string();
  for (auto& [name, line] : scripts_) {
    std::string bound(line);
    vesk_base::replace_all(bound, "{root}", dir);
    VESK_LOG_DEBUG(kTarget, "service script bind {} => {}", line, bound);
    line = std::move(bound);
  }
}

std::optional<std::string> ServicePackageInfo::get_script(std::string_view name) const {
  auto it = scripts_.find(std::string(name));
  if (it == scripts_.end()) return std::nullopt;
  return it->second;
}

ZarvyResult<void> ServicePackageInfo::load_package() {
  auto fail = [&](ZarvyErrorCode code, std::string msg) -> ZarvyError {
    state_ = code == ZarvyErrorCode::NotFound ? PackageReadiness::Absent : PackageReadiness::Broken;
    return ZarvyError(code, std::move(msg));
  };
  const fs::path& dir = *current_;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::string msg = "service dir not found! service=" + name_ + ", dir=" + dir.string();
    VESK_LOG_WARN(kTarget, "{}", msg);
    return fail(ZarvyErrorCode::NotFound, msg);
  }
  fs::path file = dir / "package.cfg";
  if (!exists_entry(file)) {
    std::string msg = "package.cfg not found! service=" + name_ + ", package_file=" + file.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return fail(ZarvyErrorCode::NotFound, msg);
  }
  // A folder whose files were still being moved in is no install, whatever it already holds.
  if (exists_entry(dir / kUnpackingMarker)) {
    std::string msg = "service package unpack not finished! service=" + name_ + ", dir=" + dir.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return fail(ZarvyErrorCode::InvalidData, msg);
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    std::string msg = "open package.cfg failed! service=" + name_ + ", package_file=" + file.string() +
                      ", err=" + std::error_code(errno, std::generic_category()).message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return fail(ZarvyErrorCode::IoError, msg);
  }
  auto parsed = parse_package_cfg(text.str());
  if (auto* err = std::get_if<PackageCfgError>(&parsed)) {
    std::string msg;
    if (err->fault == PackageCfgFault::NotJson) {
      msg = "invalid package.cfg format! service=" + name_ + ", package_file=" + file.string() + ", err=" + err->detail;
    } else if (err->fault == PackageCfgFault::NotObject) {
      msg = "invalid package.cfg top level format! service=" + name_ + ", package_file=" + file.string();
    } else {
      msg = "invalid scripts node format: " + err->detail;
    }
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return fail(ZarvyErrorCode::InvalidData, msg);
  }
  auto& cfg = std::get<PackageCfg>(parsed);
  for (const auto& v : cfg.skipped) VESK_LOG_ERROR(kTarget, "script value is not valid string! v={}", v);
  if (cfg.scripts) {
    for (const auto& [sname, line] : *cfg.scripts) {
      VESK_LOG_INFO(kTarget, "load service script item: {}: {}={}", name_, text::quote_if_unsafe(sname),
                    text::quote_if_unsafe(line));
    }
  }
  auto& scripts = cfg.scripts;
  auto& version = cfg.version;
  if (scripts) {
    scripts_ = std::move(*scripts);
    bind_scripts();
  }
  if (version) version_ = std::move(*version);
  state_ = PackageReadiness::Ready;
  return {};
}

ZarvyResult<bool> ServicePackageInfo::load_package_file(const fs::path& archive) {
  // An interrupt waits for the install, or finds it refused, before it cleans up.
  PackageWorkScope scope;
  if (!scope) return package_work_stopped("install of " + archive.string());
  auto pkg = ServicePackage::create(archive, tmp_base_);
  if (!pkg) {
    VESK_LOG_ERROR(kTarget, "open service pkg error! file={}, err={}", archive.string(), pkg.error().to_string());
    return std::move(pkg).error();
  }
  if (auto r = pkg->extract(*current_); !r) {
    VESK_LOG_ERROR(kTarget, "extract service pkg error! file={}, err={}", archive.string(), r.error().to_string());
    remove_failed_install(archive);
    return std::move(r).error();
  }
  std::error_code ec;
  fs::remove(archive, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "remove service package temp file error! {}", ec.message());
  VESK_LOG_INFO(kTarget, "sync service package success! name={}, hash={}", name_, fid_);
  VESK_TRY(load_package());
  ServicePackage::update_current(*root_, *current_, fid_);
  if (package_work_stopping()) return package_work_stopped("install of " + archive.string());
  return true;
}

void ServicePackageInfo::make_current() {
  if (!root_ || !current_ || !exists_entry(*current_ / kCompleteMarker)) return;
  ServicePackage::update_current(*root_, *current_, fid_);
}

void ServicePackageInfo::remove_empty_version_folder() {
  std::error_code ec;
  if (current_ && fs::is_directory(fs::symlink_status(*current_, ec)) && fs::is_empty(*current_, ec) && !ec) {
    fs::remove(*current_, ec);
  }
}

void ServicePackageInfo::remove_failed_install(const fs::path& archive) {
  // The archive is fetched again next time: a bad one is not kept, and a good one that did not
  // fit is not left filling the disk.
  std::error_code ec;
  fs::remove(archive, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "remove service package temp file error! {}", ec.message());
  const fs::path& dir = *current_;
  const bool unfinished = exists_entry(dir / kUnpackingMarker);
  if (!unfinished && !fs::is_empty(dir, ec)) return;
  fs::remove_all(dir, ec);
  if (ec) {
    VESK_LOG_ERROR(kTarget, "remove unfinished service dir failed! dir={}, {}", dir.string(), ec.message());
  } else {
    note_finished_version_folder(dir);
    VESK_LOG_INFO(kTarget, "removed unfinished service dir: {}", dir.string());
  }
}

bool ServicePackageInfo::check_package() {
  state_ = PackageReadiness::Absent;
  const fs::path& dir = *current_;
  if (!exists_entry(dir)) {
    VESK_LOG_WARN(kTarget, "service current dir not exists! dir={}", dir.string());
    return false;
  }
  fs::path cfg = dir / "package.cfg";
  if (!exists_entry(cfg)) {
    VESK_LOG_WARN(kTarget, "package.cfg not found in service dir! file={}", cfg.string());
    return false;
  }
  // An unpack that did not finish (the process died while files were moved in).
  if (exists_entry(dir / kUnpackingMarker)) {
    VESK_LOG_ERROR(kTarget, "service package unpack not finished! now will reload service, service={}, dir={}", name_,
                   dir.string());
    state_ = PackageReadiness::Broken;
    return false;
  }
  // The daemon's own package is accepted by the marker of a finished install; without one it
  // must pass the same tests as any other.
  if (is_qor_daemon_ && exists_entry(dir / kCompleteMarker)) {
    state_ = PackageReadiness::Ready;
    return true;
  }
  fs::path lock = dir / ".lock";
  if (exists_entry(lock)) {
    VESK_LOG_WARN(kTarget, "dir lock file exists! name={}, file={}", name_, lock.string());
    state_ = PackageReadiness::Ready;
    return true;
  }
  fs::path hash_file = dir / ".hash";
  if (!exists_entry(hash_file)) {
    VESK_LOG_ERROR(kTarget, ".hash not found in service dir! file={}", hash_file.string());
    state_ = PackageReadiness::Broken;
    return false;
  }
  std::ifstream in(hash_file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    VESK_LOG_ERROR(kTarget, "load .hash error! file={}, err={}", hash_file.string(),
                   std::error_code(errno, std::generic_category()).message());
    state_ = PackageReadiness::Broken;
    return false;
  }
  vesk_util::ZipPackage zp;
  zp.load(dir);
  auto hash = zp.calc_hash();
  if (!hash) {
    VESK_LOG_ERROR(kTarget, "calc dir hash error! dir={}, err={}", dir.string(), hash.error().to_string());
    state_ = PackageReadiness::Broken;
    return false;
  }
  if (*hash == text.str()) {
    state_ = PackageReadiness::Ready;
    return true;
  }
  VESK_LOG_ERROR(kTarget,
                 "dir hash not matched! now will reload service, service={}, dir={}, dir_hash={}, configed_hash={}",
                 name_, dir.string(), *hash, text.str());
  state_ = PackageReadiness::Broken;
  return false;
}

}  // namespace qor_daemon
