#include "vesk_util/process/pid_lock.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vesk_util/process/cmd_exec.h"
#include "vesk_util/util/process_util.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;

class PidLockTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ / "svc.pid";
  }
  void write(const std::string& s) { std::ofstream(path_, std::ios::trunc) << s; }
  std::string content() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path path_;
};

TEST_F(PidLockTest, StaleCheckOfFileContents) {
  std::string me = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool live;  // names this (live) process: kept and reported
  };
  const Case cases[] = {
      {"  " + me + "|/opt/x/bin/svc\n", true},
      {me, true},
      {"abc|/x", false},
      {"0|/x", false},   // would address the process group
      {"-1|/x", false},  // would address every process
      {"", false},
      {"99999999999|/x", false},
  };
  for (const auto& c : cases) {
    write(c.content);
    PidLock lock(path_);
    lock.check_stale();
    EXPECT_EQ(lock.old_pid(), c.live ? static_cast<uint32_t>(::getpid()) : 0u) << c.content;
    EXPECT_EQ(fs::exists(path_), c.live) << c.content;
  }
}

TEST_F(PidLockTest, CheckFid) {
  std::string me = std::to_string(::getpid());
  write(me + "|/opt/pkgA/bin/svc");
  PidLock lock(path_);
  EXPECT_EQ(lock.check_fid("pkgA").value(), true);
  EXPECT_EQ(lock.check_fid("pkgB").value(), false);
  EXPECT_EQ(lock.check_fid("").value(), true);

  write(me);
  auto r = lock.check_fid("pkgA");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "invalid pid file format: " + me);

  fs::remove(path_);
  EXPECT_EQ(lock.check_fid("pkgA").error().code(), ZarvyErrorCode::NotFound);
}

TEST_F(PidLockTest, AcquireWritesPidAndExeAndRefusesTwice) {
  // Another live process recorded: removed and rewritten, its id kept for the message.
  auto other = spawn_process({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other.has_value());
  write(std::to_string(other->id()) + "|/bin/sleep");

  PidLock lock(path_);
  EXPECT_EQ(lock.acquire(true), std::nullopt);
  EXPECT_EQ(lock.old_pid(), static_cast<uint32_t>(other->id()));
  EXPECT_EQ(content(), std::to_string(::getpid()) + "|" + current_exe()->string());
  EXPECT_EQ(lock.acquire(true), PidLockError::InvalidState);

  // Without remove-old a file that names a live process cannot be replaced.
  PidLock second(path_);
  EXPECT_EQ(second.acquire(false), PidLockError::LockExists);
  (void)other->kill();
  (void)other->wait();
}

TEST(ProcessStatusCodeTest, IsRunningOther) {
  const std::pair<int32_t, bool> cases[] = {{0, false}, {1, false}, {2, true}, {255, true}, {-1, true}, {3, false}};
  for (auto [code, other] : cases) EXPECT_EQ(ProcessStatusCode::is_running_other(code), other) << code;
}

class MapCommandLine final : public ParsedCommandLine {
 public:
  explicit MapCommandLine(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  bool has(std::string_view n) const override { return m_.count(std::string(n)) > 0; }
  std::optional<std::string> value(std::string_view n) const override {
    auto it = m_.find(std::string(n));
    if (it == m_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> m_;
};

TEST(CmdExecTest, ParseCmdPrecedence) {
  struct Case {
    std::map<std::string, std::string> args;
    ProcessCmd cmd;
    std::optional<std::string> fid;
  };
  const Case cases[] = {
      {{}, ProcessCmd::Run, std::nullopt},
      {{{"install", ""}}, ProcessCmd::Install, std::nullopt},
      {{{"stop", ""}, {"install", ""}}, ProcessCmd::Stop, std::nullopt},
      {{{"status", ""}, {"stop", ""}}, ProcessCmd::Status, std::nullopt},
      {{{"status", ""}, {"fid", "pkg"}}, ProcessCmd::Status, "pkg"},
      {{{"stop", ""}, {"fid", "pkg"}}, ProcessCmd::Stop, std::nullopt},  // fid only with status
  };
  for (const auto& c : cases) {
    auto [cmd, fid] = cmd_exec::parse_cmd("svc", MapCommandLine(c.args));
    EXPECT_EQ(cmd, c.cmd);
    EXPECT_EQ(fid, c.fid);
  }
}

}  // namespace
}  // namespace vesk_util
