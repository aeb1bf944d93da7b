// The built qor-installer program, run in a temporary root.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qor_installer/asset.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/util/process_util.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallerE2eTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(dir_ / "tmp");
  }
  struct Run {
    int code = -1;
    std::string out;
  };
  // Runs the program to its end with the test's settings; standard output and error together.
  Run run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());
    env.push_back("QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string());
    env.push_back("QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string());
    const fs::path out = dir_ / ("out" + std::to_string(runs_++));
    auto child = vesk_util::spawn_process({.program = QOR_INSTALLER_EXE, .args = args, .output_file = out, .env = env});
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    auto st = child->wait();
    Run r;
    r.code = st && st->code ? *st->code : -1;
    r.out = read(out);
    return r;
  }
  fs::path root_;
  int runs_ = 0;
};

TEST_F(InstallerE2eTest, HelpListsTheSeventeenOptions) {
  Run r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* opt : {"--force", "--local", "--target", "--no-start", "--overwrite", "--root", "--sync-repo",
                          "--sync-app-repo", "--download-app", "--init-qor-daemon", "--bind", "--port", "--host",
                          "--strict-host", "--ipv4-only", "--ipv6-only", "--start-qor"}) {
    EXPECT_NE(r.out.find(std::string(opt) + " "), std::string::npos) << opt;
  }
  EXPECT_NE(r.out.find("-f,--force"), std::string::npos);
  EXPECT_NE(r.out.find("Specify vesk root folder, default is /vesk"), std::string::npos);
  EXPECT_NE(r.out.find("Specify QOR bind service port, default is 1325"), std::string::npos);
}

TEST_F(InstallerE2eTest, BadBindValuesEndTheRunBeforeAnyListener) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "70000"}, "invalid port: 70000, number too large to fit in target type\n"},
      {{"--port", "x1"}, "invalid port: x1, invalid digit found in string\n"},
      {{"--host", "1.2.3"}, "invalid host: 1.2.3, invalid IP address syntax\n"},
      {{"--port", "1", "--strict-host", "::g"}, "invalid strict-host: ::g, invalid IP address syntax\n"},
  };
  for (const auto& [extra, line] : cases) {
    std::vector<std::string> args = {"--bind", "--root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Run r = run(args);
    EXPECT_EQ(r.code, 255) << line;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("will run qor activate control service"), std::string::npos);
  }
}

TEST_F(InstallerE2eTest, UnknownTargetEndsTheRunWithNothingWritten) {
  Run r = run({"--root", root_.string(), "--target", "Default", "--port", "70000"});
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.out.find("unknown install target: Default"), std::string::npos);
  EXPECT_EQ(r.out.find("invalid port"), std::string::npos);  // a bind option outside bind mode
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  EXPECT_NE(r.out.find("root dir is " + root_.string()), std::string::npos);
}

TEST_F(InstallerE2eTest, SecondInstanceExitsOne) {
  fs::create_directories(root_ / "run/locks");
  const fs::path lock = root_ / "run/locks/vesk_plock_qor-installer.lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Run r = run({"--root", root_.string(), "--target", "solo"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(InstallerE2eTest, AssetsFollowTheChannelAndTheInitScriptTheRoot) {
  for (const char* channel : {"nightly", "beta", "stable"}) {
    fs::remove_all(root_);
    run({"--root", root_.string()}, {std::string("VESK_CHANNEL=") + channel});
    const std::string variant = std::string(channel) == "beta" ? "default/beta/" : "default/";
    for (const char* name : {"vesk_repo.desc", "pn.desc"}) {
      auto want = *Asset::get(variant + name);
      EXPECT_EQ(read(root_ / "etc/desc" / name), std::string(want.begin(), want.end())) << channel << " " << name;
    }
    auto gw = *Asset::get("default/gateway.toml");
    EXPECT_EQ(read(root_ / "etc/gateway/gateway.toml"), std::string(gw.begin(), gw.end()));
    EXPECT_TRUE(fs::exists(root_ / "etc/qor-daemon/system-config.toml"));
  }
  const std::string script = read(dir_ / "init.d/qor-daemon");
  EXPECT_NE(script.find("VESK_ROOT='" + root_.string() + "'\n"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "init.d/qor-daemon").permissions() & fs::perms::all, fs::perms(0755));
}

}  // namespace
}  // namespace qor_installer
