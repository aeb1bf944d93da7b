#include "qor_installer/system/sys_service.h"

#include <fstream>
#include <sstream>

#include "qor_installer/settings.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/text.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer::sys_service";

}  // namespace

std::string_view to_string(OsFamily family) {
  switch (family) {
    case OsFamily::Unknown: return "Unknown";
    case OsFamily::Redhat: return "Redhat";
    case OsFamily::OSX: return "OSX";
    case OsFamily::Ubuntu: return "Ubuntu";
    case OsFamily::Debian: return "Debian";
    case OsFamily::Arch: return "Arch";
    case OsFamily::Manjaro: return "Manjaro";
    case OsFamily::CentOS: return "CentOS";
    case OsFamily::OpenSUSE: return "OpenSUSE";
    case OsFamily::Alpine: return "Alpine";
    case OsFamily::Deepin: return "Deepin";
    case OsFamily::NixOS: return "NixOS";
    case OsFamily::Kali: return "Kali";
  }
  return "Unknown";
}

OsFamily os_family_from_os_release(std::string_view text) {
  std::string_view id;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = vesk_base::trim_chars(text.substr(0, nl), " \t\r");
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.substr(0, 3) == "ID=") {
      id = line.substr(3);
      if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front()) {
        id = id.substr(1, id.size() - 2);
      }
    }
  }
  if (id == "ubuntu") return OsFamily::Ubuntu;
  if (id == "debian") return OsFamily::Debian;
  if (id == "deepin") return OsFamily::Deepin;
  if (id == "centos") return OsFamily::CentOS;
  if (id == "rhel" || id == "redhat") return OsFamily::Redhat;
  if (id == "arch") return OsFamily::Arch;
  if (id == "manjaro") return OsFamily::Manjaro;
  if (id == "alpine") return OsFamily::Alpine;
  if (id == "nixos") return OsFamily::NixOS;
  if (id == "kali") return OsFamily::Kali;
  if (id.substr(0, 8) == "opensuse" || id == "sles") return OsFamily::OpenSUSE;
  return OsFamily::Unknown;
}

OsFamily os_family(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  if (!in) return OsFamily::Unknown;
  std::stringstream ss;
  ss << in.rdbuf();
  return os_family_from_os_release(ss.str());
}

ZarvyResult<vesk_util::ChildProcess> SpawnCommandRunner::start(const std::string& program,
                                                               const std::vector<std::string>& args) {
  return vesk_util::spawn_process({.program = program, .args = args, .search_path = true, .inherit_stdio = true});
}

SysService::SysService() : SysService(std::make_unique<SpawnCommandRunner>(), os_release_path()) {}

SysService::SysService(std::unique_ptr<CommandRunner> runner, std::filesystem::path os_release)
    : runner_(std::move(runner)), os_release_(std::move(os_release)) {}

ZarvyResult<void> SysService::init() {
  const OsFamily family = os_family(os_release_);
  VESK_LOG_INFO(kT, "current system: {}", to_string(family));
  switch (family) {
    case OsFamily::Ubuntu:
    case OsFamily::Debian:
    case OsFamily::Deepin: return exec_cmd("update-rc.d qor-daemon defaults");
    case OsFamily::CentOS: return exec_cmd("chkconfig qor-daemon on");
    default:
      return vesk_base::logged_error(
          kT, ZarvyErrorCode::Unknown,
          fmt::format("sys service not support on this system! platform={}", to_string(family)));
  }
}

ZarvyResult<void> SysService::exec_cmd(std::string_view cmd) {
  std::vector<std::string> words;
  std::istringstream in{std::string(cmd)};
  for (std::string w; in >> w;) words.push_back(std::move(w));
  if (words.empty())
    return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown,
                                   fmt::format("launch {} failed! err=empty command", cmd));
  const std::string program = words.front();
  words.erase(words.begin());

  auto child = runner_->start(program, words);
  if (!child)
    return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown,
                                   fmt::format("launch {} failed! err={}", cmd, child.error().to_string()));
  auto status = child->wait();
  if (!status)
    return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown,
                                   fmt::format("wait {} failed! err={}", cmd, status.error().to_string()));
  if (status->success()) {
    VESK_LOG_INFO(kT, "exec {} success!", cmd);
    return {};
  }
  const std::string code = status->code ? fmt::format("Some({})", *status->code) : std::string("None");
  return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown, fmt::format("exec {} got failed! code={}", cmd, code));
}

}  // namespace qor_installer
