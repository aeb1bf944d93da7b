// The init script as the system runs it: start, stop and status against a stand-in daemon
// under a test root.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor_installer/asset/asset.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;

using qor_daemon::testing::read;

class InitScriptTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "a root's folder";  // a quote and spaces: the script must quote it
    bin_ = root_ / "services/qor-daemon/current/bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ / "run");
    {
      std::ofstream d(bin_ / "qor-daemon");
      d << "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "echo \"$*\" >> \"$here/calls\"\n"
           "case \"$1\" in\n"
           "  --status) exit \"$(cat \"$here/status_code\")\" ;;\n"
           "  --stop) exit \"$(cat \"$here/stop_code\")\" ;;\n"
           "esac\n"
           "exit 0\n";
    }
    fs::permissions(bin_ / "qor-daemon", fs::perms(0755));
    ASSERT_TRUE(QORAsset(InstallTarget::Default, false, root_, dir_ / "init.d").extract().has_value());
    script_ = dir_ / "init.d/qor-daemon";
  }

  // Runs the script with one argument; its standard output and exit code.
  std::pair<std::string, int> run(const std::string& arg) {
    const std::string cmd = "'" + script_.string() + "' " + arg + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  void set(const char* file, int code) { std::ofstream(bin_ / file) << code; }

  fs::path root_, bin_, script_;
};

TEST_F(InitScriptTest, StartRunsTheDaemonOfThisRootInTheBackground) {
  auto [out, code] = run("start");
  EXPECT_EQ(code, 0);
  const std::string pid = read(root_ / "run/qor-daemon.init.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(out, "qor-daemon start pid:[" + pid.substr(0, pid.size() - 1) + "] exit_code:[0]\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read(bin_ / "calls").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read(bin_ / "calls"), "--start --startup-mode\n");
}

TEST_F(InitScriptTest, StatusAndStopReportByTheDaemonsExitCode) {
  const struct {
    const char* arg;
    const char* code_file;
    int daemon_code;
    const char* out;
    int exit;
  } cases[] = {
      {"status", "status_code", 0, "check status exit: 0\nqor-daemon service not running\n", 1},
      {"status", "status_code", 1, "check status exit: 1\nqor-daemon service is running\n", 0},
      {"status", "status_code", 2, "check status exit: 2\nqor-daemon service is running but old\n", 0},
      {"stop", "stop_code", 0, "qor-daemon service not running\n", 1},
      {"stop", "stop_code", 1, "qor-daemon service stopped [1]\n", 0},
  };
  for (const auto& c : cases) {
    set(c.code_file, c.daemon_code);
    std::ofstream(root_ / "run/qor-daemon.init.pid") << "1\n";
    auto [out, code] = run(c.arg);
    EXPECT_EQ(out, c.out) << c.arg << " " << c.daemon_code;
    EXPECT_EQ(code, c.exit) << c.arg << " " << c.daemon_code;
    if (std::string(c.arg) == "stop") {
      EXPECT_FALSE(fs::exists(root_ / "run/qor-daemon.init.pid"));
    }
  }
  auto [usage, code] = run("bogus");
  EXPECT_EQ(usage, "Usage: " + script_.string() + " {start|stop|status|restart}\n");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qor_installer
