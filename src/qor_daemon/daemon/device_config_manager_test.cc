#include "qor_daemon/daemon/device_config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/system_config.h"
#include "qor_daemon/testing/canned_http_server.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util_core/util/path_util.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;
using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
constexpr std::string_view kTarget = "qor_daemon::config::device_config_manager";

void use_config_desc(const std::string& desc) {
  SystemConfig c;
  c.target = "t";
  c.config_desc = desc;
  publish_system_config(c);
}
bool logged(vesk_base::log::CapturingSink& sink, Level level, std::string_view prefix) {
  for (const auto& m : sink.messages(level, kTarget))
    if (m.starts_with(prefix)) return true;
  return false;
}

class DeviceConfigManagerTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    file_ = folder("etc") / "device-config.toml";
  }
  fs::path file_;
};

TEST_F(DeviceConfigManagerTest, HttpSourceRewritesOnlyChangedText) {
  fs::create_directories(dir_ / "www/cfg");
  vesk_async_h1::testing::Nginx nginx((dir_ / "www").string());
  ASSERT_TRUE(nginx.ok());
  const std::string first = "[[service]]\nname = \"a\"\nfid = \"F1\"\n";
  write(dir_ / "www/cfg/device-config.toml", first);
  use_config_desc("http://127.0.0.1:" + std::to_string(nginx.port()) + "/cfg/");

  DeviceConfigManager m(file_);
  ASSERT_TRUE(m.init().has_value());
  EXPECT_TRUE(logged(capture_.sink(), Level::Error, "load device config file not found! file="));
  EXPECT_EQ(m.get_repo()->get_type(), "http");

  auto changed = vesk_runtime::block_on(m.fetch_config());
  ASSERT_TRUE(changed.has_value()) << changed.error().msg();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(read(file_), first);
  EXPECT_TRUE(logged(capture_.sink(), Level::Info, "device config changed from None to "));

  // Hold the first file by a second name: a rewrite must replace it, not write into it.
  fs::create_hard_link(file_, dir_ / "held");
  auto same = vesk_runtime::block_on(m.fetch_config());
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);

  const std::string second = first + "[[service]]\nname = \"b\"\nfid = \"F2\"\n";
  write(dir_ / "www/cfg/device-config.toml", second);
  auto again = vesk_runtime::block_on(m.fetch_config());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(read(file_), second);
  EXPECT_EQ(read(dir_ / "held"), first);
  EXPECT_TRUE(logged(capture_.sink(), Level::Info, "device config changed from Some(HashValue: "));
  EXPECT_FALSE(*vesk_runtime::block_on(m.fetch_config()));
  auto list = m.load_config();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);

  // A fresh manager over the written file knows its digest.
  DeviceConfigManager fresh(file_);
  ASSERT_TRUE(fresh.init().has_value());
  EXPECT_FALSE(*vesk_runtime::block_on(fresh.fetch_config()));
}

TEST_F(DeviceConfigManagerTest, HttpSourceFailures) {
  fs::create_directories(dir_ / "www");
  vesk_async_h1::testing::Nginx nginx((dir_ / "www").string());
  ASSERT_TRUE(nginx.ok());
  // A base path without a final "/" asks for the name beside it: /device-config.toml, absent.
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/cfg";
  use_config_desc(base);
  DeviceConfigManager m(file_);
  ASSERT_TRUE(m.init().has_value());
  auto r = vesk_runtime::block_on(m.fetch_config());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Failed);
  EXPECT_EQ(r.error().msg(),
            "load device config from repo failed! err=err: (Failed, fetch device config from http "
            "repo failed! status=404, url=" +
                base + ", None)");
  EXPECT_FALSE(fs::exists(file_));

  // A text that does not parse, or lacks the service the caller needs, leaves the stored list
  // and its digest as they were.
  const std::string good = "[[service]]\nname = \"qor-daemon\"\nfid = \"F1\"\n";
  write(file_, good);
  ASSERT_TRUE(m.init().has_value());
  const auto digest = m.current_hash();
  use_config_desc(base + "/");
  ASSERT_TRUE(m.init().has_value());
  fs::create_directories(dir_ / "www/cfg");
  struct Case {
    std::string served;
    std::string refusal;
  };
  const Case refused[] = {
      {"[[service]\nname = ", "device config from repo refused, the stored one is kept! err="},
      {"[[service]]\nname = \"other\"\nfid = \"F2\"\n",
       "device config from repo lists no qor-daemon, the stored one is kept! repo=http"},
  };
  for (const Case& c : refused) {
    write(dir_ / "www/cfg/device-config.toml", c.served);
    auto got = vesk_runtime::block_on(m.fetch_config(std::string("qor-daemon")));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().msg().starts_with(c.refusal)) << got.error().msg();
    EXPECT_EQ(read(file_), good);
    EXPECT_EQ(m.current_hash(), digest);
  }

  // A body over the cap is refused before it is read whole.
  testing::CannedHttpServer huge("HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\n");
  use_config_desc("http://127.0.0.1:" + std::to_string(huge.port()) + "/");
  ASSERT_TRUE(m.init().has_value());
  auto big = vesk_runtime::block_on(m.fetch_config());
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().msg().find("fetch device config response body string from http repo failed!"),
            std::string::npos);
}

TEST_F(DeviceConfigManagerTest, SourceTimeoutKeepsFileAndDigest) {
  testing::CannedHttpServer silent("", /*silent=*/true);
  use_config_desc("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  write(file_, "service = []\n");
  DeviceConfigManager m(file_, std::chrono::milliseconds(200));
  ASSERT_TRUE(m.init().has_value());
  auto before = m.current_hash();
  ASSERT_TRUE(before.has_value());
  auto r = vesk_runtime::block_on(m.fetch_config());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "fetch device config timeout! repo=http");
  EXPECT_EQ(read(file_), "service = []\n");
  EXPECT_EQ(m.current_hash(), before);
}

TEST_F(DeviceConfigManagerTest, ConfigDescChoosesTheSource) {
  struct Case {
    std::string desc;
    ZarvyErrorCode code;
    std::string msg_prefix;
  } cases[] = {
      {"Local", ZarvyErrorCode::NotSupport, "invalid device-config dep desc: Local"},
      {"pn", ZarvyErrorCode::NotSupport, "invalid device-config dep desc: pn"},
      {"", ZarvyErrorCode::NotSupport, "invalid device-config dep desc: "},
      {"http", ZarvyErrorCode::InvalidParam, "invalid http repo url: http, "},
      {"https://10.0.0.1/cfg/", ZarvyErrorCode::InvalidParam, "unsupport http repo url scheme: "},
  };
  DeviceConfigManager m(file_);
  for (const auto& c : cases) {
    use_config_desc(c.desc);
    auto r = m.init();
    ASSERT_FALSE(r.has_value()) << c.desc;
    EXPECT_EQ(r.error().code(), c.code) << c.desc;
    EXPECT_TRUE(r.error().msg().starts_with(c.msg_prefix)) << r.error().msg();
  }
  // Same desc twice: the first source stays, and nothing is logged the second time.
  use_config_desc("http://10.0.0.1/a/");
  ASSERT_TRUE(m.init().has_value());
  auto first = m.get_repo();
  capture_.sink().clear();
  ASSERT_TRUE(m.init().has_value());
  EXPECT_EQ(m.get_repo(), first);
  EXPECT_FALSE(logged(capture_.sink(), Level::Info, "will init device_config repo: "));
  use_config_desc("http://10.0.0.2/b/");
  ASSERT_TRUE(m.init().has_value());
  EXPECT_NE(m.get_repo(), first);
  EXPECT_TRUE(
      logged(capture_.sink(), Level::Info, "device config's desc changed! http://10.0.0.1/a/ -> http://10.0.0.2/b/"));
  // A refused desc keeps the source in place.
  use_config_desc("nonsense");
  EXPECT_FALSE(m.init().has_value());
  EXPECT_EQ(m.get_repo()->get_type(), "http");
}

TEST(DeviceConfigManagerLocal, LocalSourceReadsTheRootRepoStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VESK_ISOLATED({
    std::string tmpl = "/tmp/vesk_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path root = tmpl;
    vesk_util::bind_vesk_root_path(root);
    use_config_desc("local");
    DeviceConfigManager& m = device_config_manager();
    EXPECT_EQ(m.device_config_file(), root / "etc/qor-daemon/device-config.toml");
    fs::create_directories(m.device_config_file().parent_path());
    ASSERT_TRUE(m.init().has_value());
    EXPECT_EQ(m.get_repo()->get_type(), "local");

    auto missing = vesk_runtime::block_on(m.fetch_config());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ZarvyErrorCode::Unknown);
    fs::create_directories(root / "repo_store/device-config.toml");
    auto folder = vesk_runtime::block_on(m.get_repo()->fetch());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().msg(), "device_config not found or not valid file in local repo! file=" +
                                        (root / "repo_store/device-config.toml").string());
    fs::remove(root / "repo_store/device-config.toml");
    write(root / "repo_store/device-config.toml", "service = []\n");
    EXPECT_TRUE(vesk_runtime::block_on(m.get_repo()->clear_cache()).has_value());
    EXPECT_TRUE(*vesk_runtime::block_on(m.fetch_config()));
    EXPECT_FALSE(*vesk_runtime::block_on(m.fetch_config()));
    EXPECT_EQ(read(m.device_config_file()), "service = []\n");
    fs::remove_all(root);
  });
}

}  // namespace
}  // namespace qor_daemon
