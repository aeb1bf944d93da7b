#include "qor_daemon/service/service_manager.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor_daemon/daemon/gateway_monitor.h"
#include "qor_control/controller.h"
#include "qor_control/testing/owner_client.h"
#include "qor_daemon/testing/package_fixture.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util_core/util/path_util.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeFetcher;
using testing::make_script_package;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ServiceConfig entry(std::string name, std::string fid, bool enable = true, ServiceState target = ServiceState::Run) {
  ServiceConfig c;
  c.id = name + "-id";
  c.name = std::move(name);
  c.fid = std::move(fid);
  c.version = "1.0";
  c.enable = enable;
  c.target_state = target;
  return c;
}

using vesk_base::testing::eventually;

class ServiceManagerTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fetcher_ = std::make_unique<FakeFetcher>(dir_ / "cache");
    for (auto fid : {"A1", "A2", "B1", "C1", "D1", "G1"}) fetcher_->add(fid, make_script_package(dir_ / "pkgs", fid));
    fetcher_->add("NOHASH", make_script_package(dir_ / "pkgs", "NOHASH", {.hash = false}));
    fs::create_directories(dir_ / "tmp");
    env_ = fetcher_->env([] { return true; }, dir_ / "tmp");
    manager_ = std::make_unique<ServiceManager>(dir_ / "services", env_,
                                                ServiceManagerSettings{.gc_delay = std::chrono::milliseconds(100)});
    manager_->enable_gc(false);
  }
  void TearDown() override {
    manager_->change_mode(ServiceMode::Daemon);
    (void)block_on(manager_->sync_service_list({}));  // stops every service left
    TempDirTest::TearDown();
  }
  ZarvyResult<void> apply(std::vector<ServiceConfig> list) {
    return block_on(manager_->load(std::move(list)));
  }
  std::optional<pid_t> pid(const std::string& name) {
    auto item = manager_->get_service_info(name);
    return item ? item->service->process_id() : std::nullopt;
  }
  std::optional<ServiceState> state(const std::string& name) {
    auto item = manager_->get_service_info(name);
    if (!item) return std::nullopt;
    return item->service->state();
  }
  fs::path dir(const std::string& name) { return dir_ / "services" / name; }

  std::unique_ptr<FakeFetcher> fetcher_;
  std::shared_ptr<ServiceEnv> env_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, CreateKeepReplaceAndRemove) {
  ASSERT_TRUE(apply({entry("a", "A1"), entry("b", "B1", true, ServiceState::Stop), entry("c", "C1", false)}).has_value());
  EXPECT_EQ(state("a"), ServiceState::Run);
  EXPECT_EQ(state("b"), ServiceState::Stop);
  EXPECT_EQ(state("c"), ServiceState::Stop);  // started by its target state, stopped as disabled
  EXPECT_EQ(read_file(dir("c") / "stop.log"), "stopped\n");
  auto a_pid = pid("a");
  ASSERT_TRUE(a_pid.has_value());
  EXPECT_EQ(fetcher_->calls(), 3);

  // The same list: nothing created, started or stopped.
  ASSERT_TRUE(apply({entry("a", "A1"), entry("b", "B1", true, ServiceState::Stop), entry("c", "C1", false)}).has_value());
  EXPECT_EQ(fetcher_->calls(), 3);
  EXPECT_EQ(pid("a"), a_pid);
  EXPECT_FALSE(fs::exists(dir("b") / "stop.log"));

  // a: new package and a new target state; b: gone; c: enabled.
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  ASSERT_TRUE(apply({entry("a", "A2", true, ServiceState::Stop), entry("c", "C1")}).has_value());
  EXPECT_FALSE(manager_->get_service_info("b").has_value());
  EXPECT_TRUE(fs::is_directory(dir("b") / "B1"));  // folders stay
  // The replaced service follows the previous entry (Run); the old process was stopped.
  EXPECT_EQ(state("a"), ServiceState::Run);
  EXPECT_NE(pid("a"), a_pid);
  EXPECT_EQ(::kill(*a_pid, 0), -1);
  EXPECT_EQ(read_file(dir("a") / "version"), "A2");
  EXPECT_EQ(manager_->get_service_info("a")->config.fid, "A2");
  EXPECT_EQ(state("c"), ServiceState::Run);
  auto infos = capture.sink().messages(vesk_base::log::Level::Info, "qor_daemon::service::service_manager");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "will remove service: b"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "service package changed! name=a, old=A1, new=A2"), infos.end());

  // Applying that list again changes nothing more.
  int calls = fetcher_->calls();
  ASSERT_TRUE(apply({entry("a", "A2", true, ServiceState::Stop), entry("c", "C1")}).has_value());
  EXPECT_EQ(fetcher_->calls(), calls);
  EXPECT_EQ(state("a"), ServiceState::Run);

  // An empty list stops and forgets everything.
  ASSERT_TRUE(apply({}).has_value());
  EXPECT_FALSE(manager_->get_service_info("a").has_value());
  EXPECT_FALSE(manager_->get_service_info("c").has_value());
}

TEST_F(ServiceManagerTest, EnableAndTargetStateChanges) {
  ASSERT_TRUE(apply({entry("a", "A1")}).has_value());
  ASSERT_EQ(state("a"), ServiceState::Run);
  ASSERT_TRUE(apply({entry("a", "A1", false)}).has_value());
  EXPECT_EQ(state("a"), ServiceState::Stop);
  EXPECT_FALSE(manager_->get_service_info("a")->config.enable);
  ASSERT_TRUE(apply({entry("a", "A1", true, ServiceState::Run)}).has_value());
  EXPECT_EQ(state("a"), ServiceState::Run);
  ASSERT_TRUE(apply({entry("a", "A1", true, ServiceState::Stop)}).has_value());
  EXPECT_EQ(state("a"), ServiceState::Stop);
}

TEST_F(ServiceManagerTest, Modes) {
  EXPECT_EQ(manager_->change_mode(ServiceMode::Vqor), ServiceMode::Daemon);
  ASSERT_TRUE(apply({entry("chunk-manager", "A1"), entry("file-manager", "B1"), entry("qor-daemon", "C1"),
                     entry("d", "D1")})
                  .has_value());
  for (auto n : {"chunk-manager", "file-manager", "qor-daemon"}) EXPECT_FALSE(manager_->get_service_info(n)) << n;
  EXPECT_TRUE(manager_->get_service_info("d"));

  EXPECT_EQ(manager_->change_mode(ServiceMode::Installer), ServiceMode::Vqor);
  auto missing = apply({entry("d", "D1")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_TRUE(manager_->get_service_info("d"));  // nothing removed before the refusal

  ASSERT_TRUE(apply({entry("d", "D1"), entry("qor-daemon", "C1"), entry("qor-daemon", "A1")}).has_value());
  EXPECT_FALSE(manager_->get_service_info("d"));
  auto daemon = manager_->get_service_info("qor-daemon");
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->config.fid, "C1");
  EXPECT_TRUE(daemon->service->check_package());
  EXPECT_FALSE(daemon->service->process_id().has_value());  // the installer starts it itself

  manager_->change_mode(ServiceMode::Runtime);
  EXPECT_FALSE(apply({}).has_value());
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  EXPECT_EQ(manager_->change_mode(ServiceMode::Runtime), ServiceMode::Runtime);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(ServiceManagerTest, AFailureStopsTheListAndTheNextCallRuns) {
  auto r = apply({entry("a", "A1"), entry("x", "MISSING"), entry("b", "B1")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_TRUE(manager_->get_service_info("a"));
  EXPECT_FALSE(manager_->get_service_info("x"));
  EXPECT_FALSE(manager_->get_service_info("b"));
  EXPECT_TRUE(apply({entry("a", "A1"), entry("b", "B1")}).has_value());
  EXPECT_TRUE(manager_->get_service_info("b"));
  // A new package without .lock or a matching .hash is refused; the old service stays.
  auto bad = apply({entry("a", "NOHASH"), entry("b", "B1")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(manager_->get_service_info("a")->config.fid, "A1");
  // Names and fids that are not one folder are never created.
  auto escape = apply({entry("..", "A1")});
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().code(), ZarvyErrorCode::InvalidParam);
}

TEST_F(ServiceManagerTest, ZoneRoleLeavesOnlyTheGatewayRunning) {
  gateway_monitor().set_zone_role(1);
  auto r = apply({entry("gateway", "G1", true, ServiceState::Stop), entry("a", "A1")});
  gateway_monitor().set_zone_role(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(state("gateway"), ServiceState::Run);
  EXPECT_EQ(state("a"), ServiceState::Stop);
}

TEST_F(ServiceManagerTest, CleanUpRunsOnceAfterCreationWhenSwitchedOn) {
  fs::create_directories(dir("a") / "OLD");
  ASSERT_TRUE(apply({entry("a", "A1")}).has_value());  // clean-up off: nothing ever removed
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(dir("a") / "OLD"));
  EXPECT_FALSE(manager_->enable_gc(true));
  ASSERT_TRUE(apply({entry("a", "A2")}).has_value());  // a new service for the change: its pass
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir("a") / "OLD"); }));
  EXPECT_TRUE(fs::exists(dir("a") / "A2"));
}

// The process-wide environment asks the process-wide bind controller. A device whose bind was
// stored before the daemon started (by the installer's bind mode) has its services started at
// once; an unbound device's stay stopped, with a warning, until a bind, after which the wanted
// state applies.
TEST_F(ServiceManagerTest, ServicesRunOnlyOnABoundDevice) {
  // Each case runs in a fresh process of its own: a forked copy of one whose runtime already
  // runs would wait for worker threads it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool bound_before : {true, false}) {
    SCOPED_TRACE(bound_before ? "bound before" : "unbound");
    const fs::path root = dir_ / (bound_before ? "bound" : "unbound");
    VESK_ISOLATED({
      vesk_util::bind_vesk_root_path(root);
      auto owner = qor_control::testing::OwnerClient::create();
      if (bound_before) {
        qor_control::ControllerOptions o;
        o.desc_dir = root / "etc" / "desc";
        o.device_info = [] { return qor_control::DeviceInfo{}; };
        EXPECT_TRUE(qor_control::Controller::create(std::move(o)).bind(owner.activate_info(1)).has_value());
      }
      auto env = std::make_shared<ServiceEnv>(*env_);
      env->is_bind = ServiceEnv::process_wide()->is_bind;
      ServiceManager m(root / "services", env);
      m.enable_gc(false);
      vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
      EXPECT_TRUE(block_on(m.load({entry("a", "A1")})).has_value());
      auto a = m.get_service_info("a");
      EXPECT_TRUE(a.has_value());
      if (a) {
        auto warnings = capture.sink().messages(vesk_base::log::Level::Warn, "qor_daemon::service::service");
        bool warned = std::find(warnings.begin(), warnings.end(), "qor not bind yet! service=a, state=run") != warnings.end();
        EXPECT_EQ(warned, !bound_before);
        EXPECT_EQ(a->service->state(), bound_before ? ServiceState::Run : ServiceState::Stop);
        EXPECT_EQ(a->service->process_id().has_value(), bound_before);
        if (!bound_before) {
          EXPECT_TRUE(qor_control::qor_controller().bind(owner.activate_info(1)).has_value());
          ServiceManager::sync_service_target_state(*a);
          EXPECT_EQ(a->service->state(), ServiceState::Run);
          EXPECT_TRUE(a->service->process_id().has_value());
        }
      }
      (void)block_on(m.sync_service_list({}));
      std::error_code ec;
      fs::remove_all(dir_, ec);  // the fresh process's own folder; it ends without TearDown
    });
  }
}

}  // namespace
}  // namespace qor_daemon
