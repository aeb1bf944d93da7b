// g++ 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizer build (a false
// positive in std::function's inlined state).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_debug/bug_report/dingtalk_notify.h"
#include "vesk_debug/bug_report/http_reporter.h"
#include "vesk_debug/build_info.h"
#include "vesk_debug/debug_config.h"
#include "vesk_debug/log/vesk_log.h"
#include "vesk_debug/panic/manager.h"
#include "vesk_debug/process_dead_helper.h"
#include "vesk_debug/testing/http_server.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_debug {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("vesk_panic_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

VeskPanicInfo fixed_info() {
  std::vector<PanicFrame> frames{{0x1234, 0x1000, "f", "m"}, {0xabc, std::nullopt, "", ""}};
  return VeskPanicInfo::from_frames(frames, "boom", std::pair{std::string_view("src/x.cc"), 12u});
}

TEST(VeskPanicInfo, TextsAndHash) {
  vesk_base::log::ScopedCapture capture;
  auto info = fixed_info();
  EXPECT_EQ(info.msg,
            "thread 'main' panicked at 'boom': src/x.cc:12\n"
            "0: 0x0000000000000234 0x0000000000001000\n"
            "1: 0x0000000000000abc");
  // sha256("0:564\n1:0xabc"), first 32 digits.
  EXPECT_EQ(info.hash.size(), 32u);
  EXPECT_EQ(info.hash, panic_internal::stack_hash({{0x1234, 0x1000, "", ""}, {0xabc, std::nullopt, "", ""}}));
  auto other = VeskPanicInfo::from_frames({{0x1234, 0x1000, "f", "m"}, {0xabc, std::nullopt, "", ""}}, "other",
                                          std::nullopt);
  EXPECT_EQ(other.hash, info.hash);
  EXPECT_EQ(other.msg.substr(0, other.msg.find('\n')), "thread 'main' panicked at 'other'");
  EXPECT_EQ(capture.sink().messages(Level::Info, "vesk_debug::panic::panic")[0], "stack_hash=\n" + info.hash);
  EXPECT_EQ(nlohmann::json::parse(info.to_json())["hash"], info.hash);

  std::string name;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "worker");
    name = current_thread_name();
  }).join();
  EXPECT_EQ(name, "worker");
  std::thread([&] { name = current_thread_name(); }).join();
  EXPECT_EQ(name, "unnamed");
}

TEST(BugReporters, HttpReporterPostsTheReportToTheHashUrl) {
  vesk_base::log::ScopedCapture capture;
  auto info = fixed_info();
  testing::TestHttpServer ok(200, "");
  testing::TestHttpServer created(201, "not yours");
  auto a = HttpBugReporter::create(ok.base_url() + "/beta/");
  auto b = HttpBugReporter::create(created.base_url() + "/report/x");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->notify("vesk-tools", "qor-installer", info).has_value());
  auto report = PanicReportRequest::create("vesk-tools", "qor-installer", info);
  auto failed = b->post(report);

  auto got = ok.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/beta/" + info.hash);
  EXPECT_EQ(got[0].content_type, "application/json");
  const auto& bi = build_info();
  EXPECT_EQ(got[0].body, "{\"product_name\":\"vesk-tools\",\"service_name\":\"qor-installer\",\"exe_name\":\"" +
                             report.exe_name + "\",\"target\":\"" + bi.target + "\",\"version\":\"" + bi.version +
                             "\",\"channel\":\"" + channel_text(bi.channel) + "\",\"info\":" + info.to_json() + "}");
  EXPECT_EQ(created.wait_for(1).at(0).target, "/report/" + info.hash);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().msg(), "post to http notify addr failed! addr=" + created.base_url() +
                                      "/report/x, status=201, msg=not yours");
  EXPECT_EQ(capture.sink().messages(Level::Info, "vesk_debug::bug_report::http_reporter").back(),
            "post to http notify addr success");
}

TEST(BugReporters, DingtalkMessageAndStatus) {
  vesk_base::log::ScopedCapture capture;
  auto info = fixed_info();
  testing::TestHttpServer robot(200, "{}");
  std::string token(64, 'a');
  auto n = DingtalkNotifier::create(robot.base_url() + "/robot/send?access_token=" + token);
  ASSERT_TRUE(n);
  EXPECT_EQ(capture.sink().messages(Level::Info, "vesk_debug::bug_report::dingtalk_notify")[0],
            "new dingtalk bug reporter: " + robot.base_url() + "/robot/send?access_token=");
  EXPECT_TRUE(n->notify("vesk-tools", "qor-installer", info).has_value());
  auto got = robot.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/robot/send?access_token=" + token);
  auto r = PanicReportRequest::create("vesk-tools", "qor-installer", info);
  const auto& bi = build_info();
  std::string content = "VESK service panic report: \nproduct:vesk-tools\nservice:qor-installer\nbin:" + r.exe_name +
                        "\nchannel:" + channel_text(bi.channel) + "\ntarget:" + bi.target + "\nversion:" + bi.version + "\nmsg:" + info.to_json();
  std::string at_all = bi.channel == VeskChannel::Nightly ? "false" : "true";
  EXPECT_EQ(got[0].body, "{\"at\":{\"atMobiles\":[],\"isAtAll\":" + at_all + "},\"msgtype\":\"text\",\"text\":{\"content\":" +
                             nlohmann::json(content).dump() + "}}");
  EXPECT_EQ(capture.sink().messages(Level::Info, "vesk_debug::bug_report::dingtalk_notify").back(),
            "report to dingtalk success! status=200");
  for (auto& rec : capture.sink().records()) EXPECT_EQ(rec.message.find(token), std::string::npos);

  testing::TestHttpServer down(500, "oops");
  auto d = DingtalkNotifier::create(down.base_url() + "/robot/send");
  (void)d->notify("p", "s", info);
  down.wait_for(1);
  EXPECT_EQ(capture.sink().messages(Level::Error, "vesk_debug::bug_report::dingtalk_notify").back(),
            "report to dingtalk failed! status=500, msg=oops");
}

TEST(BuildInfo, DefaultsAreTheBaseLayerValues) {
  const auto& bi = build_info();
  EXPECT_EQ(bi.channel, vesk_base::get_channel());
  EXPECT_EQ(bi.version, vesk_base::get_version());
  EXPECT_EQ(bi.target, vesk_base::get_target());
  EXPECT_STREQ(channel_text(VeskChannel::Stable), "stable");
}

TEST(BugReporters, ReportTable) {
  vesk_base::log::ScopedCapture capture;
  const std::pair<const char*, size_t> cases[] = {
      {"[report]\ndingtalk = 'http://127.0.0.1:1/robot/send?access_token=x'\nhttp = 'http://127.0.0.1:1/beta/'\n", 2},
      {"[report]\nhttp = 1\n", 0},
      {"[report]\nmail = 'x'\n", 0},
      {"report = 'x'\n", 0},
      {"[report]\nhttp = 'not a url'\n", 0},
  };
  set_build_info(BuildInfo{VeskChannel::Stable, "1.0.0", "t"});
  for (auto& [text, count] : cases) {
    auto t = toml::parse(text);
    EXPECT_EQ(BugReportManager::load_from_table(&t).size(), count) << text;
  }
  auto errors = capture.sink().messages(Level::Error, "vesk_debug::bug_report::manager");
  EXPECT_EQ(errors[0], "unknown report.http config node: 1");
  EXPECT_EQ(errors[1], "unknown report config node: mail='x'");
  EXPECT_EQ(errors[2], "invalid dump config format! content='x'");

  set_build_info(BuildInfo{VeskChannel::Beta, "1.0.0", "t"});
  EXPECT_EQ(BugReportManager::load_from_table(nullptr).size(), 0u);  // no address configured
  set_bug_report_settings({"", "", "reports.example"});
  EXPECT_EQ(BugReportManager::load_from_table(nullptr).size(), 1u);
  set_build_info(BuildInfo{});
}

TEST(PanicManager, PanicFileAndUnwritableFolder) {
  vesk_base::log::ScopedCapture capture;
  auto dir = fresh_dir("file");
  auto manager = PanicBuilder("vesk-tools", "qor-installer").log_dir(dir / "panic").disable_bug_report(true).build();
  auto info = fixed_info();
  manager.on_panic(info);
  auto path = dir / "panic" / ("qor-installer_panic_" + info.hash + ".log");
  auto text = read(path);
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')), std::regex(R"(\d{4}_\d\d_\d\d \d\d:\d\d:\d\d\.\d{9})")));
  EXPECT_EQ(text.substr(text.find('\n') + 1), info.msg_with_symbol + "\n" + info.msg);
  EXPECT_TRUE(capture.sink().messages(Level::Info, "vesk_debug::panic::manager").empty());

  std::ofstream(dir / "blocked") << "x";
  auto blocked = PanicBuilder("p", "s").log_dir(dir / "blocked" / "panic").build();
  EXPECT_TRUE(blocked.has_reporter());
  blocked.on_panic(info);
  auto errors = capture.sink().messages(Level::Error, "vesk_debug::panic::manager");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("create panic dir failed! dir=" + (dir / "blocked" / "panic").string(), 0), 0u);
  EXPECT_EQ(capture.sink().messages(Level::Info, "vesk_debug::panic::manager"),
            std::vector<std::string>{"will report panic......"});
}

// The whole start of a process: a debug.toml in a temporary root configures the logger, a
// fatal error on a worker thread writes the panic file and reaches the configured reporter.
TEST(ProcessStart, LoggerFromDebugTomlAndPanicOnAThread) {
  // The child is a fresh run of this binary, so no earlier test has fixed the root; it finds
  // the parent's folder through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* child_root = getenv("VESK_TEST_PROCESS_ROOT");
  fs::path root = child_root ? fs::path(child_root) : fresh_dir("process");
  std::optional<testing::TestHttpServer> server;
  if (!child_root) {
    server.emplace(200, "");
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc" / "debug.toml")
        << "[log.global]\nlevel = 'debug'\nconsole = 'off'\n[log.vesk_wuq]\nlevel = 'info'\nconsole = 'off'\n"
           "file = 'wuq'\n[report]\nhttp = '"
        << server->base_url() << "/beta/'\n";
    fs::permissions(root / "etc" / "debug.toml", fs::perms::owner_read | fs::perms::owner_write);
    setenv("VESK_TEST_PROCESS_ROOT", root.c_str(), 1);
  }
  auto pid_file = root / "child.pid";
  EXPECT_EXIT(
      {
        std::ofstream(pid_file) << getpid();
        setenv("VESK_CMD_LOG", "shown", 1);
        setenv("SECRET_TOKEN", "hidden-value", 1);
        setenv("VESK_RESTORE_PASSWORD", "hidden-password", 1);
        vesk_util::bind_vesk_root_path(root);
        auto logger = VeskLoggerBuilder::new_app("qor-installer").level("info").console("info")
                          .enable_wuq("info", "debug").build();
        if (!logger) std::_Exit(3);
        std::move(*logger).start();
        PanicBuilder("vesk-tools", "qor-installer").build().start();
        VESK_LOG_DEBUG("qor_installer::main", "debug record");
        VESK_LOG_INFO("vesk_wuq::tunnel", "transport record");
        std::thread([] {
          pthread_setname_np(pthread_self(), "worker");
          vesk_fatal("boom");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  unsetenv("VESK_TEST_PROCESS_ROOT");
  std::string pid = read(pid_file);
  auto log_dir = root / "log" / "app" / "qor-installer";
  auto global = read(log_dir / (pid + "_rCURRENT.log"));
  EXPECT_NE(global.find("] DEBUG [ThreadId(1)] [src/vesk_debug/panic/panic_test.cc:"), std::string::npos);
  EXPECT_NE(global.find("env: VESK_CMD_LOG: shown\n"), std::string::npos);
  EXPECT_NE(global.find("env: SECRET_TOKEN\n"), std::string::npos);
  EXPECT_NE(global.find("env: VESK_RESTORE_PASSWORD\n"), std::string::npos);
  EXPECT_EQ(global.find("hidden-value"), std::string::npos);
  EXPECT_EQ(global.find("hidden-password"), std::string::npos);
  EXPECT_NE(read(log_dir / ("wuq_" + pid + "_rCURRENT.log")).find("] transport record\n"), std::string::npos);

  auto got = server->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  auto body = nlohmann::json::parse(got[0].body);
  std::string hash = body["info"]["hash"];
  EXPECT_EQ(got[0].target, "/beta/" + hash);
  std::string msg = body["info"]["msg"];
  EXPECT_EQ(msg.rfind("thread 'worker' panicked at 'boom': src/vesk_debug/panic/panic_test.cc:", 0), 0u) << msg;
  EXPECT_TRUE(fs::exists(root / "log" / "panic" / ("qor-installer_panic_" + hash + ".log")));
}

TEST(DebugConfig, UntrustedOrBrokenFiles) {
  auto dir = fresh_dir("debugcfg");
  auto path = dir / "debug.toml";
  std::ofstream(path) << "[report]\ndingtalk = 'https://h/robot/send?access_token=SECRET'\nbroken = = 1\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(DebugConfigFile::is_trusted(path));
  fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(DebugConfigFile::is_trusted(path));

  vesk_base::log::ScopedCapture capture;
  DebugConfigFile f;
  f.config_file = path;
  auto r = DebugConfig::load(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg().rfind("parse log config failed! file=" + path.string() + ", err=", 0), 0u);
  for (auto& rec : capture.sink().records()) EXPECT_EQ(rec.message.find("SECRET"), std::string::npos);

  std::ofstream(path, std::ios::trunc) << "";
  auto empty = DebugConfig::load(f);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->config.empty());
}

TEST(ProcessDeadHelper, WorkerMinimum) {
  std::string name(ProcessDeadHelper::kWorkerThreadsEnv);
  unsetenv(name.c_str());
  ProcessDeadHelper::patch_task_min_thread_for(4);
  EXPECT_EQ(getenv(name.c_str()), nullptr);
  ProcessDeadHelper::patch_task_min_thread_for(0);
  EXPECT_STREQ(getenv(name.c_str()), "2");
  setenv(name.c_str(), "1", 1);
  ProcessDeadHelper::patch_task_min_thread_for(1);
  EXPECT_STREQ(getenv(name.c_str()), "1");
  setenv(name.c_str(), "\xff", 1);
  ProcessDeadHelper::patch_task_min_thread_for(1);
  EXPECT_STREQ(getenv(name.c_str()), "2");
  unsetenv(name.c_str());
}

}  // namespace
}  // namespace vesk_debug
