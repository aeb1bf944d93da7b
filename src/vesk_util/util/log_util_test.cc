#include "vesk_util/util/log_util.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vesk_base/testing/isolated.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using vesk_base::log::Level;

class LogUtilTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(LogUtilTest, FilesNamedAfterThePidAndChattyModulesCapped) {
  fs::path folder = dir_ / "log" / "svc-status";
  auto logger = ModuleLog::new_logger("main", folder, "debug", "none");
  ASSERT_TRUE(logger.has_value());
  auto& log = **logger;
  log.write({Level::Debug, "vesk_runtime::runtime", "runtime chatter", "src/r.cc", 3});
  log.write({Level::Info, "vesk_runtime::runtime", "runtime info", "src/r.cc", 4});
  log.write({Level::Debug, "svc::main", "own debug", "src/svc.cc", 9});
  log.write({Level::Trace, "svc::main", "own trace", "", 0});
  log.flush();
  std::string text = read(folder / (std::to_string(::getpid()) + "_rCURRENT.log"));
  EXPECT_EQ(text.find("runtime chatter"), std::string::npos);
  EXPECT_NE(text.find("] INFO [src/r.cc:4] runtime info\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] DEBUG [src/svc.cc:9] own debug\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("own trace"), std::string::npos);
  // "[2026-01-02 03:04:05.123456 +00:00] "
  ASSERT_GT(text.size(), 36u);
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[27], ' ');
  EXPECT_EQ(text[28] == '+' || text[28] == '-', true) << text;

  auto named = ModuleLog::new_logger("cmd", folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->level(), Level::Info) << "no level text means info";
  EXPECT_EQ((*named)->file().current_path().filename(), "cmd_" + std::to_string(::getpid()) + "_rCURRENT.log");
}

TEST_F(LogUtilTest, BadLevelTextIsPrintedAndRefused) {
  ::testing::internal::CaptureStdout();
  auto r = ModuleLog::new_logger("main", dir_, "noway", std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::InvalidFormat);
  EXPECT_TRUE(out.starts_with("init logger from env or str error! level=\"noway\", ")) << out;
}

TEST_F(LogUtilTest, RotationKeepsTheTwentyNewest) {
  RotatingFileWriter w(dir_, "4711", 10);
  for (int i = 0; i < 21; ++i) w.write_line("0123456789\n");  // each line fills a file
  w.write_line("tail\n");
  w.flush();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 21u);
  EXPECT_EQ(names.front(), "4711_r00001.log");
  EXPECT_EQ(names[19], "4711_r00020.log");
  EXPECT_EQ(names.back(), "4711_rCURRENT.log");
  EXPECT_EQ(read(dir_ / "4711_rCURRENT.log"), "tail\n");

  RotatingFileWriter again(dir_, "4711", 10);  // a later process continues the numbering
  again.write_line("0123456789\n");
  EXPECT_TRUE(fs::exists(dir_ / "4711_r00021.log"));
  EXPECT_FALSE(fs::exists(dir_ / "4711_r00001.log"));
}

// A command may end with _exit right after its last line (a watchdog, a kill path): what it
// logged is in the file by then.
TEST_F(LogUtilTest, LinesAreInTheFileBeforeTheProcessEnds) {
  fs::path folder = dir_ / "svc-status";
  EXPECT_EXIT(
      {
        init_log_internal(folder, "info");
        VESK_LOG_INFO("svc::main", "last words");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_rCURRENT.log")) << files[0];
  EXPECT_NE(read(files[0]).find("] INFO [" __FILE__ ":"), std::string::npos) << read(files[0]);
  EXPECT_NE(read(files[0]).find("] last words\n"), std::string::npos) << read(files[0]);
}

TEST_F(LogUtilTest, SecondInstallKeepsTheFirst) {
  fs::path dir = dir_;
  VESK_ISOLATED({
    init_log_internal(dir / "a", "trace");
    auto first = vesk_base::log::current_sink();
    ::testing::internal::CaptureStdout();
    init_log_internal(dir / "b", "trace");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("init default file log failed! ")) << out;
    EXPECT_EQ(vesk_base::log::current_sink(), first);
  });
}

}  // namespace
}  // namespace vesk_util
