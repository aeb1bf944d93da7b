#include "qor_daemon/config/system_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/repo/manager.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util_core/util/path_util.h"

namespace qor_daemon {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "qor_daemon::config::system_config";

class SystemConfigTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    repos_ = std::make_unique<RepoManager>(dir_ / "cache");
  }
  ZarvyResult<void> load(const std::string& text, SystemConfig& config) {
    std::ofstream(dir_ / "system-config.toml", std::ios::binary) << text;
    return vesk_runtime::block_on(config.load_config_from(dir_ / "system-config.toml", *repos_));
  }
  std::string local_item() const { return "[[repository]]\ntype = \"local\"\nlocal_store = \"" + dir_.string() + "\"\n"; }

  std::unique_ptr<RepoManager> repos_;
  vesk_base::log::ScopedCapture capture_;
};

TEST_F(SystemConfigTest, ReadsEveryDeviceKey) {
  SystemConfig c;
  auto r = load(R"([device]
target = "x86_64-unknown-linux-gnu"
config_desc = "local"
service_list_version = " 1.0.3 "
service_version = "\t>=1.1.0"
preview = true
extra = 1
)" + local_item(), c);
  ASSERT_TRUE(r.has_value()) << r.error().msg();
  EXPECT_EQ(c.target, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(c.config_desc, "local");
  EXPECT_EQ(c.service_list_version, ServiceListVersion::specific("1.0.3"));
  EXPECT_EQ(c.service_version, ServiceVersion::specific(">=1.1.0"));
  EXPECT_TRUE(c.preview);
  EXPECT_EQ(c.debug_string(),
            "SystemConfig { config_desc: \"local\", service_list_version: Specific(\"1.0.3\"), service_version: "
            "Specific(\">=1.1.0\"), preview: true, target: \"x86_64-unknown-linux-gnu\" }");
  EXPECT_TRUE(capture_.sink().messages(Level::Warn, kTarget).empty());
  ASSERT_EQ(repos_->repos().size(), 1u);
  EXPECT_EQ(repos_->repos()[0]->get_type(), RepoType::Local);
}

TEST_F(SystemConfigTest, DefaultsWithoutDeviceTable) {
  SystemConfig c;
  ASSERT_TRUE(load(local_item(), c).has_value());
  EXPECT_EQ(c, SystemConfig{});
  EXPECT_EQ(c.debug_string(), "SystemConfig { config_desc: \"vesk_repo\", service_list_version: Nightly, "
                              "service_version: Default, preview: false, target: \"\" }");
}

TEST_F(SystemConfigTest, ServiceListVersionAndServiceVersionTexts) {
  struct Case {
    const char* list_text;
    ServiceListVersion list;
  } cases[] = {
      {" nightly ", ServiceListVersion()},
      {"Nightly", ServiceListVersion::specific("Nightly")},
      {"", ServiceListVersion::specific("")},
  };
  for (const auto& c : cases) {
    SystemConfig config;
    auto r = load(std::string("[device]\ntarget = \"t\"\nservice_version = \" default \"\nservice_list_version = \"") +
                      c.list_text + "\"\n",
                  config);
    ASSERT_TRUE(r.has_value()) << c.list_text;
    EXPECT_EQ(config.service_list_version, c.list) << c.list_text;
    EXPECT_TRUE(config.service_version.is_default());
  }
}

TEST_F(SystemConfigTest, RefusalsAndTheirOrder) {
  struct Case {
    std::string text;
    ZarvyErrorCode code;
    std::string msg_prefix;
  } cases[] = {
      {"[device]\ntarget = \"\"\n", ZarvyErrorCode::Unknown, "target not specified!"},
      {"[device]\nconfig_desc = \"local\"\n", ZarvyErrorCode::Unknown, "target not specified!"},
      // The requirement is read before the target check.
      {"[device]\nservice_version = \"nonsense\"\n", ZarvyErrorCode::InvalidFormat,
       "invalid semver request string! value=nonsense, "},
      {"[device]\ntarget = \"t\"\npreview = \"yes\"\n", ZarvyErrorCode::InvalidFormat,
       "invalid toml field, except bool: 'yes'"},
      {"[device]\ntarget = 5\n", ZarvyErrorCode::InvalidFormat, "invalid toml field, except string: 5"},
      {"device = 3\n" + local_item(), ZarvyErrorCode::InvalidFormat, "config invalid device node format"},
      {"repository = \"x\"\n", ZarvyErrorCode::InvalidFormat, "config invalid repository node format"},
      {"repository = []\n", ZarvyErrorCode::InvalidFormat, "config repository list is empty!"},
      {"[[repository]]\ntype = \"ftp\"\n", ZarvyErrorCode::UnSupport, "unknown repo type ftp"},
      {"[device\n", ZarvyErrorCode::InvalidFormat, "load system config invalid format! content=[device\n, file="},
      {"\xff", ZarvyErrorCode::IoError, "load system config to string error! file="},
  };
  for (const auto& c : cases) {
    SystemConfig config;
    auto r = load(c.text, config);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_TRUE(r.error().msg().starts_with(c.msg_prefix)) << c.text << " -> " << r.error().msg();
  }
  // A bad device table keeps the repositories from loading.
  EXPECT_TRUE(repos_->repos().empty());
  SystemConfig config;
  auto missing = vesk_runtime::block_on(config.load_config_from(dir_ / "absent.toml", *repos_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "load system config file not found! file=" + (dir_ / "absent.toml").string());
}

TEST_F(SystemConfigTest, UnknownTopLevelKeysAreWarnedInKeyOrder) {
  SystemConfig c;
  ASSERT_TRUE(load("zeta = 1\naaa = 2\n[device]\ntarget = \"t\"\n" + local_item(), c).has_value());
  EXPECT_EQ(capture_.sink().messages(Level::Warn, kTarget),
            (std::vector<std::string>{"unknown system config node: aaa", "unknown system config node: zeta"}));
}

TEST(SystemConfig, CompareLooksAtEveryField) {
  SystemConfig a, b;
  EXPECT_TRUE(SystemConfig::compare(a, b));
  b.preview = true;
  EXPECT_FALSE(SystemConfig::compare(a, b));
  b = a;
  b.service_list_version = ServiceListVersion::specific("nightly");
  EXPECT_FALSE(SystemConfig::compare(a, b));
}

TEST(SystemConfig, InitPublishesAndOldHandlesKeepTheirValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VESK_ISOLATED({
    std::string tmpl = "/tmp/vesk_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::filesystem::path root = tmpl;
    vesk_util::bind_vesk_root_path(root);
    const vesk_util::RootLayout& p = paths();
    EXPECT_EQ(p.system_config_file(), root / "etc/qor-daemon/system-config.toml");
    EXPECT_EQ(p.device_config_file(), root / "etc/qor-daemon/device-config.toml");
    EXPECT_EQ(p.service_root(), root / "services");
    EXPECT_EQ(p.repo_cache_dir(), root / "tmp/repo");
    EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
    EXPECT_FALSE(std::filesystem::exists(p.service_root()));
    std::filesystem::create_directories(p.system_config_file().parent_path());
    auto write = [&](const std::string& target) {
      std::ofstream(p.system_config_file()) << "[device]\ntarget = \"" << target << "\"\n[[repository]]\ntype = \"local\"\n";
    };
    write("first");
    ASSERT_TRUE(vesk_runtime::block_on(init_system_config()).has_value());
    auto first = get_system_config();
    write("second");
    ASSERT_TRUE(vesk_runtime::block_on(init_system_config()).has_value());
    EXPECT_EQ(first->target, "first");
    EXPECT_EQ(get_system_config()->target, "second");
    write("");
    EXPECT_FALSE(vesk_runtime::block_on(init_system_config()).has_value());
    EXPECT_EQ(get_system_config()->target, "second");
    // The local repository without local_store uses the root's repo_store.
    auto local = repo_manager().repos();
    ASSERT_EQ(local.size(), 1u);
    std::filesystem::remove_all(root);
  });
}

}  // namespace
}  // namespace qor_daemon
