#include "qor_daemon/config/device_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
constexpr std::string_view kEntry = "qor_daemon::config::service_config";
constexpr std::string_view kFile = "qor_daemon::config::device_config";

class DeviceConfigTest : public vesk_util::TempDirTest {
 protected:
  ZarvyResult<std::vector<ServiceConfig>> load(const std::string& text) {
    std::ofstream(dir_ / "device-config.toml", std::ios::binary) << text;
    return DeviceConfig(dir_ / "device-config.toml").load_config();
  }
  vesk_base::log::ScopedCapture capture_;
};

TEST_F(DeviceConfigTest, WrittenFormReadsBackEqual) {
  std::vector<ServiceConfig> list = {
      {"id1", "qor-daemon", "5aSixgLt/x86_64.zip", "1.0.719", true, ServiceState::Run},
      {"id2", "app \"q\"\n", "D", "", false, ServiceState::Stop},
  };
  std::string text = DeviceConfig::to_toml_text(list);
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "[[service]]\nid = \"id1\"\nname = \"qor-daemon\"\nfid = \"5aSixgLt/x86_64.zip\"\nversion = \"1.0.719\"\n"
            "enable = true\ntarget_state = \"Run\"");
  auto back = load(text);
  ASSERT_TRUE(back.has_value()) << back.error().msg();
  EXPECT_EQ(*back, list);
  auto empty = load(DeviceConfig::to_toml_text({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(DeviceConfigTest, EntryFieldsFallBackAndBadEntriesAreLeftOut) {
  auto list = load(R"(
aaa = 1
[[service]]
name = "lower"
fid = "F1"
target_state = "run"
[[service]]
name = "upper"
fid = "F2"
target_state = "STOP"
enable = "true"
[[service]]
name = "odd"
fid = "F3"
target_state = "paused"
enable = true
[[service]]
name = 7
fid = "F4"
[[service]]
name = "nofid"
)");
  ASSERT_TRUE(list.has_value()) << list.error().msg();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].target_state, ServiceState::Run);
  EXPECT_EQ((*list)[1].target_state, ServiceState::Stop);
  EXPECT_FALSE((*list)[1].enable);
  EXPECT_EQ((*list)[2].target_state, ServiceState::Stop);
  EXPECT_TRUE((*list)[2].enable);
  auto errors = capture_.sink().messages(Level::Error, kEntry);
  auto has = [&](std::string_view prefix) {
    for (const auto& m : errors)
      if (m.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_TRUE(has("invalid service enable field type: 'true'"));
  EXPECT_TRUE(has("unknown service state: paused"));
  EXPECT_TRUE(has("invalid service name field type: 7"));
  EXPECT_TRUE(has("load service config failed! name or fid not specified! ServiceConfig { id: \"\", name: \"nofid\""));
  EXPECT_EQ(capture_.sink().messages(Level::Warn, kFile), std::vector<std::string>{"unknown device service config node: aaa"});
}

TEST_F(DeviceConfigTest, NonTableElementsAreSkippedAndLaterKeysIgnored) {
  auto list = load("service = [1, {name = \"a\", fid = \"F\"}]\nzzz = 2\n");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ(capture_.sink().messages(Level::Error, kEntry), std::vector<std::string>{"service block is not object: 1"});
  EXPECT_TRUE(capture_.sink().messages(Level::Warn, kFile).empty());
}

TEST_F(DeviceConfigTest, NamesAndPackageIdsThatLeaveTheirFolderAreDropped) {
  const char* bad[][2] = {
      {"..", "F"}, {".", "F"}, {"a/b", "F"}, {"svc", ".."}, {"svc", "./x"}, {"svc", "../x.zip"},
      {"svc", "D/../../etc"}, {"svc", "/abs"}, {"a\\u0000b", "F"},
  };
  for (const auto& [name, fid] : bad) {
    SCOPED_TRACE(std::string(name) + " " + fid);
    capture_.sink().clear();
    // The entry goes, with a warning; the entries around it still serve.
    auto list = load(std::string("[[service]]\nname = \"") + name + "\"\nfid = \"" + fid +
                     "\"\n[[service]]\nname = \"ok\"\nfid = \"D/linux/pkg.zip\"\n");
    ASSERT_TRUE(list.has_value()) << list.error().msg();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "ok");
    auto warned = capture_.sink().messages(Level::Warn, kEntry);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("drop invalid service entry!")) << warned[0];
  }
}

TEST_F(DeviceConfigTest, FileLevelRefusals) {
  auto missing = DeviceConfig(dir_ / "none.toml").load_config();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "load device config file not found! file=" + (dir_ / "none.toml").string());

  struct Case {
    std::string text;
    ZarvyErrorCode code;
    std::string prefix;
  } cases[] = {
      {"[[service]\n", ZarvyErrorCode::InvalidFormat, "invalid device-config.toml format! value=\"[[service]\\n\", "},
      {"service = 3\n", ZarvyErrorCode::InvalidFormat, "config invalid service node format"},
      {"other = 1\n", ZarvyErrorCode::InvalidFormat, "service node not found in config! other = 1"},
      {"\xff\xfe", ZarvyErrorCode::InvalidData, "io_error: "},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_TRUE(r.error().msg().starts_with(c.prefix)) << r.error().msg();
  }
}

TEST(ServiceState, ReadsAnyCaseAndShowsBothForms) {
  EXPECT_EQ(*service_state_from_str("Run"), ServiceState::Run);
  EXPECT_EQ(*service_state_from_str("sToP"), ServiceState::Stop);
  vesk_base::log::ScopedCapture capture;
  auto bad = service_state_from_str("Running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_EQ(bad.error().msg(), "unknown service state: Running");
  EXPECT_EQ(to_string(ServiceState::Run), "run");
  EXPECT_EQ(serialized_name(ServiceState::Stop), "Stop");
  ServiceConfig a{"i", "n", "f", "v", true, ServiceState::Run};
  ServiceConfig b = a;
  b.target_state = ServiceState::Stop;
  a.update(b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qor_daemon
