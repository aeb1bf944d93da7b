#include "app_manager_lib/app_config.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util_core/util/path_util.h"

namespace app_manager_lib {
namespace {

using namespace vesk_base;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two DecApp ids, and a Device id (its first byte carries the standard code 1).
const std::string kAppA = "9tGpLNnTaM2XBrkaEVicxu8bLewAu9Dqz3QF2NkxCeF6";
const std::string kAppB = "9tGpLNnSpgx12WSdCM5JHBjbwfVeen1M45DeMXsWtWXf";
std::string device_id_text() {
  ObjectId::Array a;
  a.fill(7);
  a[0] = 0x40 | (1 << 2);
  return ObjectId(a).to_string();
}
DecAppId app(const std::string& text) { return *DecAppId::from_str(text); }

class AppConfigTest : public vesk_util::TempDirTest {
 protected:
  std::filesystem::path write(std::string_view text) {
    const auto p = dir_ / "app-manager.toml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(AppConfigTest, FilesThatMapGiveTheirValues) {
  AppManagerConfig local;
  local.config.repo_mode = RepoMode::Local;
  AppManagerConfig full;
  full.config.sandbox = SandBoxMode::No;
  full.app.include = {app(kAppB), app(kAppA)};
  full.app.exclude = {app(kAppA)};
  full.app.source = AppSource::System;
  full.app.sandbox[app(kAppA)] = SandBoxMode::No;
  full.app.sandbox[app(kAppB)] = SandBoxMode::Docker;
  struct Case {
    std::string name;
    std::string text;
    AppManagerConfig want;
  };
  const Case cases[] = {
      {"empty", "", AppManagerConfig{}},
      {"installer's own file", "[config]\nhost_mode = \"default\"\n", AppManagerConfig{}},
      {"one key of one table", "[config]\nrepo_mode = \"local\"\n", local},
      {"inline tables and unknown keys everywhere",
       "other = 1\nconfig = { sandbox = \"no\", extra = [1, 2] }\n"
       "app = { include = [\"" + kAppB + "\", \"" + kAppA + "\"], exclude = [\"" + kAppA +
           "\"], source = \"system\", more = {}, sandbox = { " + kAppA + " = \"no\", " + kAppB + " = \"default\" } }\n",
       full},
      {"table headers", "[config]\nsandbox = 'no'\n[app]\nsource = 'system'\ninclude = ['" + kAppB + "', '" + kAppA +
                            "']\nexclude = ['" + kAppA + "']\n[app.sandbox]\n" + kAppA + " = 'no'\n" + kAppB +
                            " = 'docker'\n",
       full},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EXPECT_EQ(AppManagerConfig::load_from(write(c.text)), c.want) << c.name;
    EXPECT_TRUE(cap.sink().messages(log::Level::Error).empty()) << c.name;
  }
}

TEST_F(AppConfigTest, AnyFaultGivesAllTheDefaultsAndNamesTheField) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view reader_text;
  };
  const Case cases[] = {
      {"not UTF-8", "[config]\nsandbox = \"\xff\"\n", "valid UTF-8"},
      {"not TOML", "[config\n", "line 1"},
      {"key given twice", "[config]\nsandbox = 'no'\nsandbox = 'no'\n", "line 3"},
      {"table of the wrong kind", "config = 3\n", "expected struct ManagerConfig"},
      {"app of the wrong kind", "app = 'x'\n", "expected struct AppConfig"},
      {"capital sandbox text", "[config]\nsandbox = 'Docker'\n",
       "invalid string value: Docker, err: (InvalidData, unknown app manager sandbox mode type: Docker"},
      {"writer's repo text", "[config]\nrepo_mode = 'nameddata'\n", "invalid repo str nameddata"},
      {"capital source text", "[app]\nsource = 'System'\n", "unknown variant `System`"},
      {"device id in include", "[app]\ninclude = ['" + kAppA + "', '" + device_id_text() + "']\n",
       "key `app.include[1]`"},
      {"no id at all", "[app]\nexclude = ['nope']\n", "key `app.exclude[0]`"},
      {"bad sandbox id", "[app.sandbox]\nnope = 'no'\n", "key `app.sandbox.nope`"},
      {"bad sandbox value", "[app.sandbox]\n" + kAppA + " = 'none'\n", "unknown app manager sandbox mode type: none"},
      {"good config beside broken app", "[config]\nrepo_mode = 'local'\n[app]\ninclude = 'x'\n", "expected a sequence"},
      {"number where a text goes", "[config]\nsandbox = 1\n", "invalid type: integer 1, expected a string"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    const auto path = write(c.text);
    EXPECT_EQ(AppManagerConfig::load_from(path), AppManagerConfig{}) << c.name;
    const auto errors = cap.sink().messages(log::Level::Error, "app_manager_lib::app_config");
    ASSERT_EQ(errors.size(), 2u) << c.name;
    EXPECT_THAT(errors[0], StartsWith("parse app manager config err ")) << c.name;
    EXPECT_THAT(errors[0], HasSubstr(c.reader_text)) << c.name << ": " << errors[0];
    EXPECT_THAT(errors[1], StartsWith("load config file " + path.string() + " err err: (InvalidFormat, parse app "))
        << c.name;
    EXPECT_THAT(errors[1], HasSubstr(", use default")) << c.name;
  }
}

TEST_F(AppConfigTest, MissingFilesAndLinks) {
  log::ScopedCapture cap;
  const auto missing = dir_ / "none.toml";
  EXPECT_EQ(AppManagerConfig::load_from(missing), AppManagerConfig{});
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "app_manager_lib::app_config"),
            std::vector<std::string>{"load config file " + missing.string() + " err err: (NotFound, , None), use default"});
  // A dangling link is a missing file; a link to a good file is followed.
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling.toml");
  cap.sink().clear();
  EXPECT_EQ(AppManagerConfig::load_from(dir_ / "dangling.toml"), AppManagerConfig{});
  EXPECT_THAT(cap.sink().messages(log::Level::Error).at(0), HasSubstr("NotFound"));
  write("[config]\nrepo_mode = 'local'\n");
  std::filesystem::create_symlink(dir_ / "app-manager.toml", dir_ / "link.toml");
  EXPECT_EQ(AppManagerConfig::load_from(dir_ / "link.toml").config.repo_mode, RepoMode::Local);
  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(dir_ / "dir.toml");
  cap.sink().clear();
  EXPECT_EQ(AppManagerConfig::load_from(dir_ / "dir.toml"), AppManagerConfig{});
  EXPECT_THAT(cap.sink().messages(log::Level::Error).at(0), HasSubstr("io_error: "));
}

TEST_F(AppConfigTest, TheLogLineShowsTheWritersText) {
  log::ScopedCapture cap;
  AppManagerConfig::load_from(write("[config]\nsandbox = 'default'\n[app]\ninclude = ['" + kAppA + "']\n[app.sandbox]\n" +
                                    kAppA + " = 'no'\n"));
  const auto info = cap.sink().messages(log::Level::Info, "app_manager_lib::app_config");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "final use app manager config: Ok(\"[config]\\nsandbox = \\\"docker\\\"\\nrepo_mode = "
                     "\\\"nameddata\\\"\\n\\n[app]\\ninclude = [\\\"" + kAppA + "\\\"]\\nexclude = []\\nsource = "
                     "\\\"all\\\"\\n\\n[app.sandbox]\\n" + kAppA + " = \\\"no\\\"\\n\")");
  // The writer's text is TOML that reads back, except that "nameddata" is not a reader's text.
  AppManagerConfig c;
  c.config.repo_mode = RepoMode::Local;
  c.app.include = {app(kAppA)};
  c.app.sandbox[app(kAppB)] = SandBoxMode::No;
  c.app.source = AppSource::User;
  EXPECT_EQ(*AppManagerConfig::from_toml(*c.to_toml()), c);
  EXPECT_FALSE(AppManagerConfig::from_toml(*AppManagerConfig{}.to_toml()).has_value());
}

TEST(AppManagerDef, EnumTexts) {
  log::ScopedCapture cap;
  EXPECT_EQ(*sandbox_mode_from_str("no"), SandBoxMode::No);
  EXPECT_EQ(*sandbox_mode_from_str("docker"), SandBoxMode::Docker);
  EXPECT_EQ(*sandbox_mode_from_str("default"), SandBoxMode::Docker);
  EXPECT_EQ(*repo_mode_from_str("named_data"), RepoMode::NamedData);
  EXPECT_EQ(*repo_mode_from_str("local"), RepoMode::Local);
  EXPECT_EQ(*app_source_from_str("user"), AppSource::User);
  auto s = sandbox_mode_from_str("Docker");
  EXPECT_EQ(s.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(s.error().msg(), "unknown app manager sandbox mode type: Docker");
  auto r = repo_mode_from_str("nameddata");
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "invalid repo str nameddata");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "app_manager_lib::def"),
            (std::vector<std::string>{"unknown app manager sandbox mode type: Docker", "invalid repo str nameddata"}));
  EXPECT_EQ(to_string(RepoMode::NamedData), "nameddata");
  EXPECT_EQ(to_string(SandBoxMode::Docker), "docker");
}

// The root can be bound once per process; ctest runs each test in a process of its own.
TEST_F(AppConfigTest, LoadReadsTheFileUnderTheRoot) {
  vesk_util::bind_vesk_root_path(dir_);
  EXPECT_EQ(AppManagerConfig::config_path(), dir_ / "etc" / "app-manager" / "app-manager.toml");
  std::filesystem::create_directories(dir_ / "etc" / "app-manager");
  std::ofstream(AppManagerConfig::config_path()) << "[app]\nsource = 'user'\n";
  EXPECT_EQ(AppManagerConfig::load().app.source, AppSource::User);
}

}  // namespace
}  // namespace app_manager_lib
