// Registration of the init script with the distribution's init tooling, so that the device
// daemon starts at boot: update-rc.d on the Debian family, chkconfig on CentOS, refused
// elsewhere.
//
//   SysService svc;                    // the platform's runner and os-release
//   VESK_TRY(svc.init());
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor_installer/asset/asset.h"
#include "vesk_util/util/process_util.h"

namespace qor_installer {

enum class OsFamily { Unknown, Redhat, OSX, Ubuntu, Debian, Arch, Manjaro, CentOS, OpenSUSE, Alpine, Deepin, NixOS, Kali };

std::string_view to_string(OsFamily family);
// The family named by the ID line of an os-release text (ID_LIKE is not followed: a family the
// table does not know is refused rather than guessed).
OsFamily os_family_from_os_release(std::string_view text);
// The family of this machine from its os-release file; Unknown when it cannot be read.
OsFamily os_family(const std::filesystem::path& os_release);

// Starts a program (looked up along PATH) with the installer's standard streams and waits for
// it. Tests replace it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // A start failure is an error; the child's end, whatever it was, is the status.
  virtual ZarvyResult<vesk_util::ChildProcess> start(const std::string& program,
                                                     const std::vector<std::string>& args) = 0;
};

class SpawnCommandRunner final : public CommandRunner {
 public:
  ZarvyResult<vesk_util::ChildProcess> start(const std::string& program, const std::vector<std::string>& args) override;
};

class SysService {
 public:
  SysService();  // the real runner and the os-release file of the settings
  SysService(std::unique_ptr<CommandRunner> runner, std::filesystem::path os_release);

  ZarvyResult<void> init();
  ZarvyResult<void> exec_cmd(std::string_view cmd);

 private:
  std::unique_ptr<CommandRunner> runner_;
  std::filesystem::path os_release_;
};

}  // namespace qor_installer
