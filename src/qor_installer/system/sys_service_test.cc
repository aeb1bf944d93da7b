#include "qor_installer/system/sys_service.h"

#include <gtest/gtest.h>

#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

TEST(OsFamily, FromTheIdLine) {
  const std::pair<const char*, OsFamily> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", OsFamily::Debian},
      {"ID=ubuntu\nID_LIKE=debian\n", OsFamily::Ubuntu},
      {"ID=\"deepin\"\n", OsFamily::Deepin},
      {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", OsFamily::CentOS},
      {"ID=arch\n", OsFamily::Arch},
      {"ID=alpine\n", OsFamily::Alpine},
      {"ID=\"opensuse-leap\"\n", OsFamily::OpenSUSE},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", OsFamily::Unknown},
      {"", OsFamily::Unknown},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(os_family_from_os_release(text), want) << text;
  EXPECT_EQ(os_family("/nonexistent/os-release"), OsFamily::Unknown);
}

enum class Outcome { Success, ExitOne, Killed };

// Records the command and runs a stand-in with the wanted end.
class RecordingRunner final : public CommandRunner {
 public:
  RecordingRunner(std::vector<std::vector<std::string>>& calls, Outcome outcome) : calls_(calls), outcome_(outcome) {}
  ZarvyResult<vesk_util::ChildProcess> start(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls_.push_back(call);
    switch (outcome_) {
      case Outcome::Success: return vesk_util::spawn_process({.program = "/bin/true"});
      case Outcome::ExitOne: return vesk_util::spawn_process({.program = "/bin/false"});
      case Outcome::Killed: return vesk_util::spawn_process({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
    }
    return ZarvyError(ZarvyErrorCode::Unknown);
  }

 private:
  std::vector<std::vector<std::string>>& calls_;
  Outcome outcome_;
};

// Each test writes its os-release files in a folder of its own: tests run as parallel
// processes, and a shared name let one read another's system.
class SysServiceTest : public vesk_util::TempDirTest {
 protected:
  SysService with(const char* os_release, Outcome outcome = Outcome::Success) {
    path_ = (dir_ / ("os-release-" + std::to_string(counter_++))).string();
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(os_release, f);
    std::fclose(f);
    return SysService(std::make_unique<RecordingRunner>(calls_, outcome), path_);
  }
  std::vector<std::vector<std::string>> calls_;
  std::string path_;
  int counter_ = 0;
};

TEST_F(SysServiceTest, RegistersWithTheFamilysTool) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ID=debian\n", {"update-rc.d", "qor-daemon", "defaults"}},
      {"ID=ubuntu\n", {"update-rc.d", "qor-daemon", "defaults"}},
      {"ID=deepin\n", {"update-rc.d", "qor-daemon", "defaults"}},
      {"ID=centos\n", {"chkconfig", "qor-daemon", "on"}},
  };
  for (const auto& [os, want] : cases) {
    calls_.clear();
    EXPECT_TRUE(with(os).init().has_value()) << os;
    EXPECT_EQ(calls_, std::vector<std::vector<std::string>>{want}) << os;
  }
}

TEST_F(SysServiceTest, OtherSystemsAreRefusedAndNothingRuns) {
  for (auto [os, name] : {std::pair{"ID=arch\n", "Arch"}, {"ID=alpine\n", "Alpine"}, {"", "Unknown"}}) {
    auto r = with(os).init();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), std::string("sys service not support on this system! platform=") + name);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SysServiceTest, ToolFailuresNameTheCommand) {
  auto r = with("ID=debian\n", Outcome::ExitOne).init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "exec update-rc.d qor-daemon defaults got failed! code=Some(1)");
  r = with("ID=centos\n", Outcome::Killed).init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "exec chkconfig qor-daemon on got failed! code=None");

  SysService real;  // the real runner, along PATH
  auto missing = real.exec_cmd("  qor-no-such-tool-x   a  b ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().msg().rfind("launch   qor-no-such-tool-x   a  b  failed! err=", 0), 0u);
  EXPECT_TRUE(real.exec_cmd("\ttrue  ").has_value());
}

}  // namespace
}  // namespace qor_installer
