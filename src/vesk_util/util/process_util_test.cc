#include "vesk_util/util/process_util.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vesk_util {
namespace {

TEST(ProcessUtilTest, ParseCmd) {
  struct Case {
    std::string input;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"  a   b\t", {"a", "b"}},
      {"run \"x y\" z", {"run", "x y", "z"}},
      {"--name=\"a b\"", {"--name=\"a b"}},
      {"a\"b c\"d", {"a\"b c", "d"}},
      {"\"a\"b c", {"a", "b", "c"}},
      {"\"a\"\"b\"", {"a", "b"}},
      {"'it\"s'", {"it\"s"}},
      {"\"'a'\"", {"'a'"}},
      {"\"\"", {}},
      {"a 'b c", {"a", "'b c"}},
      {"x \xC3\xA9 y", {"x", "\xC3\xA9", "y"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},  // no-break and ideographic spaces
      {"", {}},
      {" \t\n", {}},
      {"C:\\dir\\x.exe /s", {"C:\\dir\\x.exe", "/s"}},  // a backslash is ordinary
  };
  for (const auto& c : cases) {
    auto words = ProcessUtil::parse_cmd(c.input);
    std::vector<std::string> got(words.begin(), words.end());
    EXPECT_EQ(got, c.words) << c.input;
  }
}

TEST(SpawnProcessTest, ExitStatusWorkingFolderAndKill) {
  auto out = std::filesystem::temp_directory_path() / ("vesk_spawn_" + std::to_string(::getpid()));
  auto child = spawn_process({.program = "/bin/sh",
                              .args = {"-c", "pwd; echo $VESK_X; exit 3"},
                              .cwd = "/usr",
                              .output_file = out,
                              .env = {"VESK_X=42"}});
  ASSERT_TRUE(child.has_value());
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "/usr\n42\n");
  std::filesystem::remove(out);

  auto sleeper = spawn_process({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper.has_value());
  ASSERT_TRUE(sleeper->kill().has_value());
  auto killed = sleeper->wait();
  EXPECT_EQ(killed->signal, 9);
  EXPECT_FALSE(killed->code.has_value());
  EXPECT_EQ(sleeper->kill().error().code(), ZarvyErrorCode::InvalidInput);

  EXPECT_FALSE(spawn_process({.program = "/no/such/program"}).has_value());
}

}  // namespace
}  // namespace vesk_util
