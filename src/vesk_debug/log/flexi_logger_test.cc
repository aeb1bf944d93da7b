// g++ 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizer build (a false
// positive in std::function's inlined state).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "vesk_debug/log/flexi_logger.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_debug/thread_id.h"

namespace vesk_debug {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;
using vesk_base::log::Record;

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("vesk_flexi_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(d);
  return d;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Record rec(Level l, std::string_view target, std::string_view msg) { return Record{l, target, msg, "src/a.cc", 7}; }

// A clock that stands still, so that whole lines can be compared.
constexpr int64_t kFixedNs = 1683174896LL * 1'000'000'000 + 123'456'789;
const vesk_base::Clock& fixed_clock() {
  static auto* clock = [] {  // never destroyed: loggers made with it may outlive a test
    auto* c = new vesk_base::testing::ManualClock();
    c->set_system_now(vesk_base::SystemTime(std::chrono::nanoseconds(kFixedNs)));
    return c;
  }();
  return *clock;
}

TEST(FlexiLogger, LineFormats) {
  setenv("TZ", "UTC-8", 1);
  tzset();
  int64_t t = 1683174896LL * 1'000'000'000 + 123'456'789;
  EXPECT_EQ(log_internal::console_line(rec(Level::Info, "vesk_wuq::tunnel::container", "message"), t, 1),
            "[2023-05-04 12:34:56.123456] INFO [ThreadId(1)] [vesk_wuq::tunnel::container] message\n");
  EXPECT_EQ(log_internal::file_line(rec(Level::Warn, "x", "m"), t, 7),
            "[2023-05-04 12:34:56.123456 +08:00] WARN [ThreadId(7)] [src/a.cc:7] m\n");
  EXPECT_EQ(log_internal::file_line(Record{Level::Error, "", "m", "", 0}, t, 2),
            "[2023-05-04 12:34:56.123456 +08:00] ERROR [ThreadId(2)] [<unnamed>:0] m\n");
  EXPECT_EQ(log_internal::console_line(Record{Level::Trace, "", "m", "", 0}, t, 2),
            "[2023-05-04 12:34:56.123456] TRACE [ThreadId(2)] [<unnamed>] m\n");
  unsetenv("TZ");
  tzset();
}

// The in-place writer sizes its room by the bound before it writes: every field at its widest
// must stay within it and give the same bytes as the buffered form.
TEST(FlexiLogger, FileLineStaysWithinItsBound) {
  const std::string long_file(300, 'f');
  const Record cases[] = {
      Record{Level::Error, "", "", "", 0},
      Record{Level::Trace, "t", std::string_view("m"), long_file, UINT32_MAX},
      Record{Level::Off, "", std::string_view(long_file), "", UINT32_MAX},
  };
  for (const auto& r : cases) {
    std::string expected = log_internal::file_line(r, kFixedNs, UINT64_MAX);
    std::string out(log_internal::file_line_bound(r), '\0');
    char* end = log_internal::write_file_line(out.data(), r, kFixedNs, UINT64_MAX);
    ASSERT_LE(end - out.data(), static_cast<std::ptrdiff_t>(out.size()));
    EXPECT_EQ(std::string(out.data(), end), expected);
  }
}

TEST(FlexiLogger, ModulesRouteToTheirFilesAndConsole) {
  auto dir = fresh_dir("route");
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  auto wuq = LogModuleConfig::new_default("vesk_wuq");
  wuq.file_name = "wuq";
  wuq.console = LogLevel::Debug;
  config.add_mod(wuq);
  config.disable_module_log("quiet", LogLevel::Off);
  config.disable_module_log("warny", LogLevel::Warn);
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger.has_value());
  EXPECT_EQ(logger->max_level(), LogLevel::Info);

  testing::internal::CaptureStderr();
  for (auto& r : {rec(Level::Debug, "vesk_wuq::a", "wuq-debug"), rec(Level::Info, "vesk_wuq::a", "wuq-info"),
                  rec(Level::Info, "qor_installer", "installer"), rec(Level::Info, "global::x", "global-x"),
                  rec(Level::Error, "quiet::x", "quiet-error"), rec(Level::Info, "warny", "warny-info"),
                  rec(Level::Warn, "warny::y", "warny-warn")}) {
    if (logger->enabled(r.level, r.target)) logger->write(r);
  }
  logger->flush();
  auto err = testing::internal::GetCapturedStderr();

  auto pid = std::to_string(getpid());
  EXPECT_EQ(names(dir), (std::vector<std::string>{pid + "_rCURRENT.log", "wuq_" + pid + "_rCURRENT.log"}));
  auto wuq_file = read(dir / ("wuq_" + pid + "_rCURRENT.log"));
  EXPECT_NE(wuq_file.find("] INFO [ThreadId("), std::string::npos);
  EXPECT_NE(wuq_file.find("[src/a.cc:7] wuq-info\n"), std::string::npos);
  EXPECT_EQ(wuq_file.find("wuq-debug"), std::string::npos);
  auto global_file = read(dir / (pid + "_rCURRENT.log"));
  for (auto* m : {"installer", "global-x", "warny-warn"}) EXPECT_NE(global_file.find(m), std::string::npos) << m;
  for (auto* m : {"quiet-error", "warny-info", "wuq"}) EXPECT_EQ(global_file.find(m), std::string::npos) << m;
  // Only the transport module has a console copy.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] INFO \[ThreadId\(\d+\)\] \[vesk_wuq::a\] wuq-info\n$)")))
      << err;
}

TEST(FlexiLogger, RotationKeepsTheNewestFiles) {
  auto dir = fresh_dir("rotate");
  fs::create_directories(dir);
  auto pid = std::to_string(getpid());
  std::ofstream(dir / (pid + "_r00007.log")) << "old\n";   // the index continues after it
  std::ofstream(dir / ("999_r00001.log")) << "other\n";    // another process: untouched
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  config.global.file_max_size = 0;
  config.global.file_max_count = 2;
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {}, fixed_clock());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger.has_value());
  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) messages.push_back("line" + std::to_string(i));
  // With a limit of 0 bytes every line after the first rotates: lines 0 to 3 go to r00008 to
  // r00011, line 4 stays current, and only the newest two rotated files are kept.
  for (const auto& m : messages) logger->write(rec(Level::Info, "x", m));
  logger->flush();
  ASSERT_TRUE(log_internal::wait_for_log_removal(logger->get_logger("x"), std::chrono::seconds(60)));
  EXPECT_EQ(names(dir), (std::vector<std::string>{pid + "_r00010.log", pid + "_r00011.log", pid + "_rCURRENT.log",
                                                  "999_r00001.log"}));
  auto line = [&](int i) {
    return log_internal::file_line(rec(Level::Info, "x", messages[i]), kFixedNs, current_thread_number());
  };
  EXPECT_EQ(read(dir / (pid + "_r00010.log")), line(2));
  EXPECT_EQ(read(dir / (pid + "_r00011.log")), line(3));
  EXPECT_EQ(read(dir / (pid + "_rCURRENT.log")), line(4));
  fs::remove_all(dir);
}

// Lines are buffered in the writer: a line larger than the buffer, and lines from several
// threads, must still reach the file whole and in the order they were taken.
TEST(FlexiLogger, BufferedLinesReachTheFileWholeAndInOrder) {
  auto dir = fresh_dir("buffer");
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger.has_value());
  std::string big(100 * 1024, 'x');
  logger->write(rec(Level::Info, "a", "first"));
  logger->write(rec(Level::Info, "a", big));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) logger->write(rec(Level::Info, "a", fmt::format("t{} n{}", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  logger->write(rec(Level::Info, "a", "last"));
  logger->flush();
  std::ifstream in(dir / (std::to_string(getpid()) + "_rCURRENT.log"));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] ", line.find("[src/a.cc:7]"));
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    messages.push_back(line.substr(at + 2));
  }
  ASSERT_EQ(messages.size(), 2u + 4 * 2000 + 1);
  EXPECT_EQ(messages[0], "first");
  EXPECT_EQ(messages[1], big);
  EXPECT_EQ(messages.back(), "last");
  int next[4] = {0, 0, 0, 0};
  for (size_t i = 2; i + 1 < messages.size(); ++i) {
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(messages[i].c_str(), "t%d n%d", &t, &n), 2) << messages[i];
    EXPECT_EQ(n, next[t]++);
  }
  fs::remove_all(dir);
}

TEST(FlexiLogger, GlobalWithoutFilesWritesPlainLinesToStderr) {
  auto dir = fresh_dir("plain");
  LogConfig config(dir);
  config.global.file = false;
  config.global.console = LogLevel::Off;
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger.has_value());
  testing::internal::CaptureStderr();
  logger->write(rec(Level::Info, "vesk_x::y", "hello"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO [vesk_x::y] hello\n");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(FlexiLogger, UncreatableFolderFailsOnlyForTheGlobalModule) {
  auto dir = fresh_dir("nofolder");
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "a file";
  LogConfig config(dir / "sub");
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {});
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().code(), vesk_base::ZarvyErrorCode::Unknown);
  EXPECT_EQ(logger.error().msg().rfind("init logger failed! ", 0), 0u);
  fs::remove(dir);
}

struct CountingTarget : VeskLogTarget {
  std::vector<std::string>* seen;
  explicit CountingTarget(std::vector<std::string>* s) : seen(s) {}
  void on_log(const VeskLogRecord& r) noexcept override { seen->push_back(r.content); }
};

TEST(FlexiLogger, ExtraTargetsSeeOnlyPassingRecords) {
  auto dir = fresh_dir("targets");
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<VeskLogTarget>> targets;
  targets.push_back(std::make_unique<CountingTarget>(&seen));
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, std::move(targets));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger.has_value());
  logger->write(rec(Level::Info, "x", "kept"));
  logger->write(rec(Level::Debug, "x", "dropped"));
  EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

TEST(FlexiLogger, FilterVariableSetsTheGlobalLevel) {
  setenv(log_internal::kLogFilterEnv, "debug", 1);
  auto dir = fresh_dir("filter");
  LogConfig config(dir);
  auto wuq = LogModuleConfig::new_default("vesk_wuq");
  config.add_mod(wuq);
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {});
  testing::internal::GetCapturedStdout();
  unsetenv(log_internal::kLogFilterEnv);
  ASSERT_TRUE(logger.has_value());
  EXPECT_EQ(logger->get_logger("x").config().level, LogLevel::Debug);
  EXPECT_EQ(logger->get_logger("x").config().console, LogLevel::Debug);
  EXPECT_EQ(logger->get_logger("vesk_wuq::a").config().level, LogLevel::Info);
}

}  // namespace
}  // namespace vesk_debug
