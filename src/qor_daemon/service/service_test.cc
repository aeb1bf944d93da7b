#include "qor_daemon/service/service.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor_daemon/testing/package_fixture.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeFetcher;
using testing::make_script_package;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

using vesk_base::testing::eventually;

class ServiceTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fetcher_ = std::make_unique<FakeFetcher>(dir_ / "cache");
    fetcher_->add("P1/pkg", make_script_package(dir_ / "pkgs", "P1"));
    env_ = fetcher_->env([this] { return bound_.load(); }, dir_ / "tmp");
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    for (auto& s : services_) {
      if (auto pid = s->process_id()) ::kill(*pid, SIGKILL);
    }
    services_.clear();
    TempDirTest::TearDown();
  }
  std::shared_ptr<Service> make(std::string name = "svc", std::string fid = "P1/pkg") {
    ServiceConfig c;
    c.name = std::move(name);
    c.fid = std::move(fid);
    c.enable = true;
    c.target_state = ServiceState::Run;
    auto s = std::make_shared<Service>(c, env_);
    svc_dir_ = dir_ / "services" / c.name;
    fs::create_directories(svc_dir_);
    s->bind(svc_dir_);
    auto r = vesk_runtime::block_on(s->init());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // What the install's own state checks wrote is not the test's business.
    for (auto f : {"status.log", "stop.log"}) fs::remove(svc_dir_ / f);
    services_.push_back(s);
    return s;
  }

  std::unique_ptr<FakeFetcher> fetcher_;
  std::shared_ptr<ServiceEnv> env_;
  std::atomic<bool> bound_{true};
  fs::path svc_dir_;
  std::vector<std::shared_ptr<Service>> services_;
};

TEST_F(ServiceTest, StartKeepsTheChildAndStopKillsItAndRunsTheStopScript) {
  auto s = make();
  EXPECT_EQ(fetcher_->calls(), 1);
  EXPECT_EQ(s->package_state(), PackageReadiness::Ready);
  s->sync_state(ServiceState::Run);
  EXPECT_EQ(s->state(), ServiceState::Run);
  auto pid = s->process_id();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return read_file(svc_dir_ / "start.log") == "started\n"; }));  // cwd: service folder
  s->start_process();  // a second start keeps the one child
  EXPECT_EQ(s->process_id(), pid);
  fs::remove(svc_dir_ / "status.log");  // asked once before the start
  s->update_state();  // still running: Run, status script not asked
  EXPECT_EQ(s->state(), ServiceState::Run);
  EXPECT_FALSE(fs::exists(svc_dir_ / "status.log"));
  s->sync_state(ServiceState::Stop);
  EXPECT_EQ(s->state(), ServiceState::Stop);
  EXPECT_FALSE(s->process_id().has_value());
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_EQ(read_file(svc_dir_ / "stop.log"), "stopped\n");
}

TEST_F(ServiceTest, AChildThatEndsIsCollectedWithoutAskingTheStatusScript) {
  auto s = make();
  s->start_process();
  auto pid = s->process_id();
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGKILL);
  // update_state collects it once it has ended; waiting for that is the only timing here.
  ASSERT_TRUE(eventually([&] {
    s->update_state();
    return s->state() == ServiceState::Stop;
  }));
  EXPECT_FALSE(s->process_id().has_value());
  EXPECT_FALSE(fs::exists(svc_dir_ / "status.log"));
}

TEST_F(ServiceTest, StatusExitCodes) {
  struct Case {
    std::string label, file, content;
    ServiceState state;
    bool stop_ran;
  };
  std::vector<Case> cases = {
      {"0: not running", "status_code", "0", ServiceState::Stop, false},
      {"1: running this package", "status_code", "1", ServiceState::Run, false},
      {"2: another package runs", "status_code", "2", ServiceState::Stop, true},
      {"255: another package runs", "status_code", "255", ServiceState::Stop, true},
      {"watchdog exit: still running", "status_code", "124", ServiceState::Run, false},
      {"killed by a signal: not running", "status_kill", "", ServiceState::Stop, false},
  };
  auto s = make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (auto f : {"status_code", "status_kill", "status.log", "stop.log"}) fs::remove(svc_dir_ / f);
    write_file(svc_dir_ / c.file, c.content);
    s->change_state(c.state == ServiceState::Run ? ServiceState::Stop : ServiceState::Run);
    s->update_state();
    EXPECT_EQ(s->state(), c.state);
    EXPECT_EQ(read_file(svc_dir_ / "status.log"), "[--fid][P1]\n");
    EXPECT_EQ(fs::exists(svc_dir_ / "stop.log"), c.stop_ran);
  }
}

TEST_F(ServiceTest, HungScriptsAreKilledAfterTheirBound) {
  env_->status_timeout = std::chrono::milliseconds(300);
  env_->stop_timeout = std::chrono::milliseconds(300);
  auto s = make();
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Error);
  write_file(svc_dir_ / "status_hang", "");
  s->change_state(ServiceState::Stop);
  s->update_state();
  // A status that never answers reads like the watchdog's exit: running, not started again.
  EXPECT_EQ(s->state(), ServiceState::Run);
  write_file(svc_dir_ / "stop_hang", "");
  s->stop();
  EXPECT_EQ(s->state(), ServiceState::Stop);
  auto errors = capture.sink().messages(vesk_base::log::Level::Error, "qor_daemon::service::service");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("wait check cmd error"), std::string::npos);
  EXPECT_NE(errors[1].find("wait stop cmd error"), std::string::npos);
}

TEST_F(ServiceTest, UnboundDeviceAndTheDaemonsOwnService) {
  auto s = make();
  bound_ = false;
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  s->sync_state(ServiceState::Run);
  EXPECT_EQ(s->state(), ServiceState::Stop);
  EXPECT_FALSE(fs::exists(svc_dir_ / "start.log"));
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Warn, "qor_daemon::service::service"),
            std::vector<std::string>{"qor not bind yet! service=svc, state=run"});
  bound_ = true;
  auto d = make("qor-daemon", "P1/pkg");
  d->sync_state(ServiceState::Run);
  EXPECT_FALSE(d->process_id().has_value());
  ASSERT_TRUE(d->direct_start_qor_daemon().has_value());
  EXPECT_TRUE(d->process_id().has_value());
  EXPECT_EQ(d->state(), ServiceState::Run);
  d->sync_state(ServiceState::Stop);  // never stopped here
  EXPECT_TRUE(d->process_id().has_value());
}

// The installer's start of the daemon is its run's result: a start that cannot be launched is
// reported, not logged away.
TEST_F(ServiceTest, DaemonStartReportsAScriptThatCannotBeLaunched) {
  const std::pair<std::string, std::string> cases[] = {
      {"P2", R"({"version":"1.0.0","scripts":{"start":"no-such-program-of-this-test {root}/start.sh"}})"},
      {"P3", R"({"version":"1.0.0","scripts":{"stop":"sh {root}/stop.sh"}})"},
      {"P4", R"({"version":"1.0.0","scripts":{"start":"   "}})"},
  };
  for (const auto& [fid, cfg] : cases) {
    testing::ScriptPackageOptions options;
    options.package_cfg = cfg;
    fetcher_->add(fid + "/pkg", make_script_package(dir_ / "pkgs", fid, options));
    auto d = make("qor-daemon", fid + "/pkg");
    auto r = d->direct_start_qor_daemon();
    EXPECT_FALSE(r.has_value()) << fid;
    EXPECT_FALSE(d->process_id().has_value()) << fid;
    EXPECT_EQ(d->state(), ServiceState::Stop) << fid;
  }
}

TEST_F(ServiceTest, SyncPackageFetchesOnlyWhenTheLocalCopyIsUnusable) {
  auto s = make();
  EXPECT_EQ(fetcher_->calls(), 1);
  auto again = vesk_runtime::block_on(s->sync_package());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(fetcher_->calls(), 1);
  write_file(svc_dir_ / "P1" / "start.sh", "tampered");
  auto refetch = vesk_runtime::block_on(s->sync_package());
  ASSERT_TRUE(refetch.has_value()) << refetch.error().to_string();
  EXPECT_TRUE(*refetch);
  EXPECT_EQ(fetcher_->calls(), 2);
  EXPECT_TRUE(s->check_package());
  // A package no repository has: init fails with the fetch error, state Absent.
  ServiceConfig c;
  c.name = "other";
  c.fid = "MISSING";
  auto m = std::make_shared<Service>(c, env_);
  fs::create_directories(dir_ / "services" / "other");
  m->bind(dir_ / "services" / "other");
  auto r = vesk_runtime::block_on(m->init());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(m->package_state(), PackageReadiness::Absent);
}

TEST_F(ServiceTest, QuotedScriptArgumentsStayWhole) {
  auto pkg = make_script_package(
      dir_ / "pkgs", "Q",
      {.package_cfg = R"({"scripts":{"status":"sh {root}/status.sh 'a b' \"c  d\""}})"});
  fetcher_->add("Q", pkg);
  auto s = make("q", "Q");
  s->update_state();
  EXPECT_EQ(read_file(svc_dir_ / "status.log"), "[a b][c  d][--fid][Q]\n");
}

}  // namespace
}  // namespace qor_daemon
