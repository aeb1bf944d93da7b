// The process-control protocol between real processes: this test binary runs itself as the
// service (see testing/test_service.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_util/process/cmd_exec.h"
#include "vesk_util/testing/test_service.h"

namespace vesk_util {
namespace {

const bool kServiceRan = (testing::maybe_run_test_service(), true);

namespace fs = std::filesystem;

class ProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kServiceRan;
    char tmpl[] = "/tmp/vesk_pc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    service_ = "svc" + std::to_string(::getpid());
  }
  void TearDown() override {
    for (auto& c : running_) {
      (void)c->kill();
      (void)c->wait();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("TMPDIR=" + tmp_.string());
    return extra;
  }

  // Runs a control command to its end; gives the exit code (-1 for a signal).
  int run(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    auto child = testing::spawn_test_service(root_, service_, args, env(std::move(extra_env)), dir_ / "out.txt");
    EXPECT_TRUE(child.has_value());
    auto st = child->wait();
    EXPECT_TRUE(st.has_value());
    return st->code ? *st->code : -1;
  }

  // Starts the service and waits until it holds its pid file.
  ChildProcess& start_instance() {
    auto child = testing::spawn_test_service(root_, service_, {}, env(), dir_ / "out.txt");
    EXPECT_TRUE(child.has_value());
    running_.push_back(std::make_unique<ChildProcess>(std::move(*child)));
    ChildProcess& c = *running_.back();
    // A stale file of an earlier holder may still be there: wait for this instance's own.
    std::string mine = std::to_string(c.id()) + "|";
    EXPECT_TRUE(vesk_base::testing::eventually([&] { return read_pid_file().starts_with(mine); }))
        << "the instance never wrote its pid file";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return c;
  }

  std::string read_pid_file() { return read(pid_path()); }
  fs::path pid_path() { return root_ / "run" / (service_ + ".pid"); }
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string output() { return read(dir_ / "out.txt"); }

  fs::path dir_, root_, tmp_;
  std::string service_;
  std::vector<std::unique_ptr<ChildProcess>> running_;
};

TEST_F(ProcessControlTest, SecondInstanceIsRefusedAndPidFileNamesTheFirst) {
  ChildProcess& first = start_instance();
  auto exe = current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(read_pid_file(), std::to_string(first.id()) + "|" + exe->string());

  EXPECT_EQ(run({}), 1);
  EXPECT_NE(output().find("process mutex already exists! service=" + service_ + "\n"), std::string::npos);
  auto still = first.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value()) << "the first instance must be unaffected";
}

TEST_F(ProcessControlTest, StatusAndStopExitCodes) {
  EXPECT_EQ(run({"--status"}), 0);
  EXPECT_EQ(run({"--stop"}), 0);

  ChildProcess& first = start_instance();
  EXPECT_EQ(run({"--status"}), 1);
  EXPECT_EQ(run({"--status", "--fid", "vesk_util_tests"}), 1);  // part of the executable path
  EXPECT_EQ(run({"--status", "--fid", "no-such-package"}), 2);
  EXPECT_EQ(run({"--status", "--stop"}), 1) << "status wins over stop";

  EXPECT_EQ(run({"--stop"}), kStopKilledExitCode);
  auto st = first.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(run({"--status"}), 0);
}

TEST_F(ProcessControlTest, StopWithoutInstanceLeavesPidFileUntouched) {
  fs::create_directories(root_ / "run");
  std::ofstream(pid_path()) << "1|/sbin/init";
  EXPECT_EQ(run({"--stop"}), 0);
  EXPECT_EQ(read_pid_file(), "1|/sbin/init");
}

TEST_F(ProcessControlTest, StopRefusesAPidThatIsNotTheService) {
  start_instance();
  // A reused pid: the file now names a live process that is not the recorded executable.
  auto sleeper = spawn_process({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper.has_value());
  auto exe = current_exe();
  std::ofstream(pid_path(), std::ios::trunc) << sleeper->id() << "|" << exe->string();
  EXPECT_EQ(run({"--stop"}), 255);
  auto st = sleeper->try_wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value()) << "the unrelated process must not be killed";
  (void)sleeper->kill();
  (void)sleeper->wait();
}

TEST_F(ProcessControlTest, KilledHolderDoesNotBlockTheNextStart) {
  ChildProcess& first = start_instance();
  ASSERT_TRUE(first.kill().has_value());
  ASSERT_TRUE(first.wait().has_value());
  ASSERT_NE(read_pid_file().find(std::to_string(first.id()) + "|"), std::string::npos);  // left behind

  ChildProcess& second = start_instance();
  EXPECT_EQ(read_pid_file().substr(0, read_pid_file().find('|')), std::to_string(second.id()));
  EXPECT_EQ(run({"--status"}), 1);
}

TEST_F(ProcessControlTest, TemporaryProbeHeldByAnotherProcessBlocks) {
  fs::path probe = tmp_ / ("vesk_plock_" + service_ + ".lock");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(run({}), 1);
  ::close(fd);
}

TEST_F(ProcessControlTest, ForeignOrLinkedProbeIsIgnored) {
  fs::path probe = tmp_ / ("vesk_plock_" + service_ + ".lock");
  // A link planted by someone else: never followed, never blocks.
  fs::path elsewhere = dir_ / "elsewhere.lock";
  fs::create_symlink(elsewhere, probe);
  int fd = ::open(elsewhere.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  start_instance();
  EXPECT_EQ(run({"--status"}), 1);
  ::close(fd);

  if (::geteuid() == 0) {  // a file of another user, held by them
    fs::remove(probe);
    std::string other = service_ + "x";
    fs::path foreign = tmp_ / ("vesk_plock_" + other + ".lock");
    int f2 = ::open(foreign.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::fchown(f2, 65534, 65534), 0);
    ASSERT_EQ(::flock(f2, LOCK_EX), 0);
    service_ = other;
    start_instance();
    EXPECT_EQ(run({"--status"}), 1);
    ::close(f2);
  }
}

TEST_F(ProcessControlTest, WatchdogEndsASlowInstallWithItsOwnCode) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"--install"}, {"VESK_UTIL_TEST_WORK_MS=30000", "VESK_CMD_LOG=debug"}), kWatchdogExitCode);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  fs::path log_dir = root_ / "log" / (service_ + "-status");
  std::string log;
  for (auto& e : fs::directory_iterator(log_dir)) log += read(e.path());
  EXPECT_NE(log.find("process running out of time! now will exit with 124"), std::string::npos) << log;
  EXPECT_EQ(run({"--install"}), 0) << "a quick install ends by itself";
}

}  // namespace
}  // namespace vesk_util
