// g++ 12 reports -Wmaybe-uninitialized inside <regex> under the sanitizer build (a false
// positive in std::function's inlined state).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "vesk_debug/log/flexi_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/base/unique_fd.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_debug/log/rotating_file.h"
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

// A logger with the extra targets left empty; its set-up lines kept off the test's output.
vesk_base::ZarvyResult<FlexiLogger> quiet_logger(const LogConfig& config,
                                                 const vesk_base::Clock& clock = vesk_base::real_clock()) {
  testing::internal::CaptureStdout();
  auto logger = FlexiLogger::create(config, {}, clock);
  testing::internal::GetCapturedStdout();
  return logger;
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
  auto logger = quiet_logger(config);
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
  auto logger = quiet_logger(config, fixed_clock());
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

// Past r99999 the names grow a digit and no longer sort as their numbers: the kept files are
// still the newest ones.
TEST(FlexiLogger, RotationPastFiveDigitsKeepsTheNewestFiles) {
  auto dir = fresh_dir("rotate6");
  fs::create_directories(dir);
  auto pid = std::to_string(getpid());
  for (int i = 99990; i <= 99999; ++i) std::ofstream(dir / fmt::format("{}_r{:05}.log", pid, i)) << "old\n";
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  config.global.file_max_size = 0;
  config.global.file_max_count = 10;
  auto logger = quiet_logger(config, fixed_clock());
  ASSERT_TRUE(logger.has_value());
  // Line 0 is current when line 1 comes: lines 0 to 13 go to r100000 to r100013.
  for (int i = 0; i < 15; ++i) {
    logger->write(rec(Level::Info, "x", "line" + std::to_string(i)));
    ASSERT_TRUE(log_internal::wait_for_log_removal(logger->get_logger("x"), std::chrono::seconds(60)));
  }
  logger->flush();
  std::vector<std::string> want;
  for (int i = 100004; i <= 100013; ++i) want.push_back(fmt::format("{}_r{}.log", pid, i));
  want.push_back(pid + "_rCURRENT.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir), want);
  EXPECT_NE(read(dir / (pid + "_r100013.log")).find("] line13\n"), std::string::npos);
  fs::remove_all(dir);
}

// A line that is neither an error nor flushed reaches the file on its own within about a
// second; and a process about to end on a fatal signal writes out what waits at once.
TEST(FlexiLogger, BufferedLinesReachTheFileWithoutAFlush) {
  auto dir = fresh_dir("timer");
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  auto logger = quiet_logger(config);
  ASSERT_TRUE(logger.has_value());
  const fs::path file = dir / (std::to_string(getpid()) + "_rCURRENT.log");
  logger->write(rec(Level::Info, "x", "waits in memory"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read(file).find("] waits in memory\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(read(file).find("] waits in memory\n"), std::string::npos);

  logger->write(rec(Level::Info, "x", "before the crash"));
  flush_log_files_at_crash();
  EXPECT_NE(read(file).find("] before the crash\n"), std::string::npos);
  fs::remove_all(dir);
}

// A small real filesystem filled while lines are logged, then given space again. Every line in
// the files is a whole record, no rotated file is empty, and what is missing was counted and
// said once the disk took lines again.
TEST(FlexiLogger, FullDiskKeepsWholeLinesAndCountsTheLost) {
  auto dir = fresh_dir("fulldisk");
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    const int err = errno;
    fs::remove_all(dir);
    GTEST_SKIP() << "a small tmpfs is needed (root): mount failed, " << std::strerror(err);
  }
  struct Unmount {
    fs::path d;
    ~Unmount() {
      ::umount2(d.c_str(), MNT_DETACH);
      fs::remove_all(d);
    }
  } unmount{dir};
  LogConfig config(dir / "log");
  config.global.console = LogLevel::Off;
  config.global.file_max_size = 4 * 1024;  // below what a batch of lines holds
  config.global.file_max_count = 1000;
  auto logger = quiet_logger(config);
  ASSERT_TRUE(logger.has_value());

  int next = 0;
  // Lines of many lengths, so that the disk runs out inside one; an error line is written at
  // once, the others in batches.
  auto log_some = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      const size_t len = static_cast<size_t>((next * 733) % 3000);
      const auto level = next % 7 == 0 ? Level::Error : Level::Info;
      logger->write(rec(level, "x", fmt::format("msg-{}-{} {}", next, len, std::string(len, 'x'))));
      if (next % 5 == 0) logger->flush();
    }
    logger->flush();
  };
  log_some(40);
  {
    vesk_base::UniqueFd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  log_some(200);
  fs::remove(dir / "filler");
  log_some(40);

  const std::regex line_re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (INFO|ERROR|WARN) )"
                           R"(\[ThreadId\(\d+\)\] \[[^\]]+:\d+\] (.*))");
  const std::regex msg_re(R"(msg-(\d+)-(\d+) (x*))");
  const std::regex lost_re(R"(write log file failed! (\d+) lines lost: No space left on device)");
  std::set<int> seen;
  uint64_t lost = 0;
  int notices = 0;
  for (const auto& name : names(dir / "log")) {
    SCOPED_TRACE(name);
    const std::string text = read(dir / "log" / name);
    if (name.find("CURRENT") == std::string::npos) {
      EXPECT_FALSE(text.empty());
    }
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m, body;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 200);
      const std::string message = m[2];
      if (std::regex_match(message, body, lost_re)) {
        lost += std::stoull(body[1]);
        ++notices;
        continue;
      }
      ASSERT_TRUE(std::regex_match(message, body, msg_re)) << message.substr(0, 200);
      EXPECT_EQ(body[3].length(), std::stoul(body[2])) << message.substr(0, 40);
      EXPECT_TRUE(seen.insert(std::stoi(body[1])).second) << message.substr(0, 40);
    }
  }
  EXPECT_GT(lost, 0u) << "the disk was never full";
  EXPECT_GE(notices, 1);
  EXPECT_EQ(seen.size() + lost, static_cast<size_t>(next));
  for (int i = next - 40; i < next; ++i) EXPECT_EQ(seen.count(i), 1u) << "with space again, line " << i;
}

// At its start a logger removes the sets of files of all but the ten processes that wrote
// last, never the set of a process that still runs, nor its own, nor files of other names.
TEST(FlexiLogger, StartRemovesTheOldestSetsOfOtherProcesses) {
  auto dir = fresh_dir("sets");
  fs::create_directories(dir);
  int64_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make_set = [&](const std::string& pid, int age_rank) {
    std::vector<std::string> files = {pid + "_rCURRENT.log", pid + "_r00000.log", "wuq_" + pid + "_rCURRENT.log"};
    for (const auto& f : files) {
      std::ofstream(dir / f) << "line\n";
      fs::last_write_time(dir / f, base + std::chrono::seconds(age_rank));
    }
    return files;
  };
  std::set<std::string> want;
  // Fifteen ended processes (pids above the highest a process can have), oldest first.
  for (int i = 0; i < 15; ++i) {
    auto files = make_set(std::to_string(pid_max + 1 + i), 10 + i);
    if (i >= 5) want.insert(files.begin(), files.end());
  }
  // Older than all of them: a running process (init), and one in another pid namespace whose
  // writer holds its current file.
  for (const auto& f : make_set("1", 0)) want.insert(f);
  const std::string hidden = std::to_string(pid_max + 100);
  for (const auto& f : make_set(hidden, 1)) want.insert(f);
  vesk_base::UniqueFd held(::open((dir / (hidden + "_rCURRENT.log")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  // This process's own earlier file, and names that are not log files of a process.
  for (const std::string& f : {std::to_string(getpid()) + "_r00003.log", std::string("notes.txt"),
                              std::string("x_rCURRENT.log"), std::string("123_r1.log")}) {
    std::ofstream(dir / f) << "keep\n";
    fs::last_write_time(dir / f, base);
    want.insert(f);
  }

  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  auto logger = quiet_logger(config);
  ASSERT_TRUE(logger.has_value());
  auto got = names(dir);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  fs::remove_all(dir);
}

// Lines are buffered in the writer: a line larger than the buffer, and lines from several
// threads, must still reach the file whole and in the order they were taken.
TEST(FlexiLogger, BufferedLinesReachTheFileWholeAndInOrder) {
  auto dir = fresh_dir("buffer");
  LogConfig config(dir);
  config.global.console = LogLevel::Off;
  auto logger = quiet_logger(config);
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
  auto logger = quiet_logger(config);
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
  auto logger = quiet_logger(config);
  unsetenv(log_internal::kLogFilterEnv);
  ASSERT_TRUE(logger.has_value());
  EXPECT_EQ(logger->get_logger("x").config().level, LogLevel::Debug);
  EXPECT_EQ(logger->get_logger("x").config().console, LogLevel::Debug);
  EXPECT_EQ(logger->get_logger("vesk_wuq::a").config().level, LogLevel::Info);
}

}  // namespace
}  // namespace vesk_debug
