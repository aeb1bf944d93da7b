/*
 * Pins how log settings are read from TOML: level texts, the keys of one module table, the
 * environment override and the merging of tables into a whole configuration. Module tests go
 * through one helper that loads a snippet over the defaults, while configuration tests load a
 * parsed document into an object that may already hold modules. Since problems are reported as
 * printed lines or log records, many tests capture that output and compare it along with the
 * resulting fields.
 */
#include "vesk_debug/log/log_config.h"

#include <gtest/gtest.h>

namespace vesk_debug {
namespace {

// Starts from the defaults, so a field the snippet leaves out shows its default value in the
// checks.
LogModuleConfig load_module(std::string_view toml_text) {
  auto mod = LogModuleConfig::new_default("vesk_wuq");
  auto t = toml::parse(toml_text);
  mod.load(t);
  return mod;
}

TEST(LogLevel, OnlyExactLowerCaseTextsParse) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(log_level_from_str("debug"), LogLevel::Debug);
  // An unknown text, wrong case included, yields Off plus a printed line, not an error the caller
  // could test for.
  EXPECT_EQ(log_level_from_str("INFO"), LogLevel::Off);
  EXPECT_EQ(log_level_from_str("Info"), LogLevel::Off);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid log level: INFO\ninvalid log level: Info\n");
}

TEST(LogModuleConfig, TableKeys) {
  testing::internal::CaptureStdout();
  auto only_level = load_module("level = 'debug'");
  EXPECT_EQ(only_level.level, LogLevel::Debug);
  // The level key carries the console level along; the reverse does not hold, as the console-only
  // table below keeps level at Info.
  EXPECT_EQ(only_level.console, LogLevel::Debug);

  auto only_console = load_module("console = 'warn'");
  EXPECT_EQ(only_console.level, LogLevel::Info);
  EXPECT_EQ(only_console.console, LogLevel::Warn);

  // The text 'off' is a switch here, not a name: it turns the file off and leaves no file name.
  auto off = load_module("file = 'off'");
  EXPECT_FALSE(off.file);
  EXPECT_FALSE(off.file_name.has_value());

  auto empty = load_module("file = ''");
  EXPECT_TRUE(empty.file);
  EXPECT_EQ(empty.file_name, "");

  // A size may be quoted or a bare integer. 10485761 is one above the default 10485760, so a value
  // that was ignored would show.
  auto sizes = load_module("file_max_size = '10485761'\nfile_max_count = 3");
  EXPECT_EQ(sizes.file_max_size, 10485761u);
  EXPECT_EQ(sizes.file_max_count, 3u);
  // Ends the capture and drops its text; googletest allows one stdout capture at a time, so the
  // next could not start otherwise.
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  // The negative size is reported and the default stays, and the unknown key is reported by name;
  // neither stops level from being applied.
  auto bad = load_module("file_max_size = -1\nfiles = 'x'\nlevel = 'warn'");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad.file_max_size, 10485760u);
  EXPECT_EQ(bad.level, LogLevel::Warn);  // the other keys still apply
  EXPECT_NE(out.find("decode log.toml file_max_size field error! "), std::string::npos);
  EXPECT_NE(out.find("unknown module config field: files\n"), std::string::npos);
}

TEST(LogModuleConfig, FileNameWithAPathIsRefused) {
  for (const char* text : {"file = '../../etc/x'", "file = 'a/b'", "file = '..'"}) {
    testing::internal::CaptureStdout();
    auto mod = load_module(text);
    auto out = testing::internal::GetCapturedStdout();
    // The refused name falls back to the module's own name, so the module still has a file name.
    EXPECT_EQ(mod.file_name, "vesk_wuq") << text;
    EXPECT_NE(out.find("invalid log file name"), std::string::npos);
  }
}

TEST(LogConfig, EnvironmentOverridesApplyToTablesThatAreRead) {
  // The last argument replaces a value already set, so the outcome does not depend on the caller's
  // environment.
  setenv("VESK_CONSOLE_LOG_LEVEL", "debug", 1);
  LogConfig config("/tmp/x");
  config.add_mod(LogModuleConfig::new_default("other"));
  auto t = toml::parse("[global]\nlevel = 'info'\n[vesk_wuq]\nlevel = 'warn'\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(config.load(t).has_value());
  auto out = testing::internal::GetCapturedStdout();
  unsetenv("VESK_CONSOLE_LOG_LEVEL");
  EXPECT_EQ(config.global.console, LogLevel::Debug);
  EXPECT_EQ(config.mod_list.at("vesk_wuq").console, LogLevel::Debug);
  // This module was added in code and has no table in the document, so the override passes it by.
  EXPECT_EQ(config.mod_list.at("other").console, LogLevel::Info);
  // The old values show that the override comes after the table's keys: level = 'warn' had already
  // moved that console to warn.
  EXPECT_EQ(out,
            "load module console level from env: mod=global, level=debug, old=info\n"
            "load module console level from env: mod=vesk_wuq, level=debug, old=warn\n");
}

TEST(LogConfig, TableReplacesEarlierModuleButDisableNeverDoes) {
  LogConfig config("/tmp/x");
  auto wuq = LogModuleConfig::new_default("vesk_wuq");
  wuq.file_name = "wuq";
  wuq.level = LogLevel::Debug;
  config.add_mod(wuq);
  testing::internal::CaptureStdout();
  // The name is already configured, so the call prints a line and changes nothing.
  config.disable_module_log("vesk_wuq", LogLevel::Off);
  EXPECT_EQ(config.mod_list.at("vesk_wuq").level, LogLevel::Debug);
  auto t = toml::parse("[vesk_wuq]\nconsole = 'warn'\n");
  ASSERT_TRUE(config.load(t).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "module already in config: name=vesk_wuq\nreplace old log module: vesk_wuq=debug\n");
  EXPECT_EQ(config.mod_list.at("vesk_wuq").file_name, "vesk_wuq");  // started from defaults

  config.disable_module_log("quiet", LogLevel::Warn);
  // For a name not yet present the same call adds an entry with the given level and no file name.
  EXPECT_EQ(config.mod_list.at("quiet").level, LogLevel::Warn);
  EXPECT_FALSE(config.mod_list.at("quiet").file_name.has_value());
}

TEST(LogConfig, NonTableValues) {
  vesk_base::log::ScopedCapture capture;
  LogConfig config("/tmp/x");
  auto t = toml::parse("log = 'x'\n[table]\nlevel = 'info'\n");
  // A node that is no table fails the whole load, whereas below a stray value inside a table is
  // logged as an error and the load succeeds.
  auto r = config.load(*t.get("log"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "invalid log config format! content='x'");
  ASSERT_TRUE(config.load(*t.get("table")).has_value());
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Error, "vesk_debug::log::log_config").back(),
            "invalid config node format: 'info'");
}

}  // namespace
}  // namespace vesk_debug
