#include "qor_installer/asset/asset.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "qor_daemon/testing/file_test.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/people.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using vesk_base::Bytes;

std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

using qor_daemon::testing::read;

TEST(InstallTarget, ParsesOnlyTheFourExactTexts) {
  const std::map<std::string, std::optional<InstallTarget>> cases = {
      {"default", InstallTarget::Default}, {"synology", InstallTarget::Synology}, {"vqor", InstallTarget::Vqor},
      {"solo", InstallTarget::Solo},       {"Default", std::nullopt},             {"SOLO", std::nullopt},
      {"", std::nullopt},                  {"default ", std::nullopt}};
  for (const auto& [text, want] : cases) {
    auto t = InstallTarget::from_str(text);
    if (want) {
      ASSERT_TRUE(t.has_value()) << text;
      EXPECT_EQ(*t, *want);
      EXPECT_EQ(t->to_string(), text);
    } else {
      ASSERT_FALSE(t.has_value()) << text;
      EXPECT_EQ(t.error().code(), vesk_base::ZarvyErrorCode::InvalidParam);
      EXPECT_EQ(t.error().msg(), "unknown install target: " + text);
    }
  }
  EXPECT_EQ(InstallTarget(InstallTarget::Solo).asset_folder(), "default");
}

TEST(Asset, TableHoldsThirtyKeysWithTheirSizes) {
  const std::map<std::string, size_t> per_folder = {
      {"vesk_repo.desc", 231}, {"pn.desc", 231}, {"app_repo.desc", 197}, {"acl.toml", 8}, {"qor-daemon.sh", 1384}};
  const std::map<std::string, std::map<std::string, size_t>> differing = {
      {"default", {{"gateway.toml", 775}, {"app-manager.toml", 30}, {"debug.toml", 170}}},
      {"synology", {{"gateway.toml", 500}, {"app-manager.toml", 30}, {"debug.toml", 170}}},
      {"vqor", {{"gateway.toml", 1006}, {"app-manager.toml", 26}, {"debug.toml", 168}}}};
  EXPECT_EQ(Asset::keys().size(), 30u);
  for (const auto& [folder, own] : differing) {
    auto sizes = per_folder;
    sizes.insert(own.begin(), own.end());
    for (const auto& [name, size] : sizes) {
      auto b = Asset::get(folder + "/" + name);
      ASSERT_TRUE(b.has_value()) << folder << "/" << name;
      EXPECT_EQ(b->size(), size) << folder << "/" << name;
    }
    for (const char* name : {"vesk_repo.desc", "pn.desc"}) {
      auto b = Asset::get(folder + "/beta/" + name);
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->size(), 231u);
      EXPECT_NE(text_of(*b), text_of(*Asset::get(folder + "/" + name)));
    }
    // "same" files are the default folder's bytes.
    for (const char* name : {"vesk_repo.desc", "pn.desc", "app_repo.desc", "acl.toml", "qor-daemon.sh"}) {
      EXPECT_EQ(text_of(*Asset::get(folder + "/" + name)), text_of(*Asset::get(std::string("default/") + name)));
    }
  }
  EXPECT_EQ(text_of(*Asset::get("synology/app-manager.toml")), text_of(*Asset::get("default/app-manager.toml")));
  EXPECT_EQ(text_of(*Asset::get("default\\beta\\pn.desc")), text_of(*Asset::get("default/beta/pn.desc")));
  EXPECT_FALSE(Asset::get("solo/acl.toml").has_value());
  EXPECT_FALSE(Asset::get("default/app-manager.toml/").has_value());
  EXPECT_FALSE(Asset::get("default/beta/gateway.toml").has_value());
}

TEST(Asset, DescriptionsAreTheirObjectTypes) {
  auto decode_dev = [](std::string_view key) {
    auto b = Asset::get(key);
    auto d = vesk_base::Device::raw_decode(*b);
    EXPECT_TRUE(d.has_value()) << key;
    EXPECT_TRUE(d->second.empty()) << key;
    return d->first;
  };
  vesk_base::Device repo_a = decode_dev("default/vesk_repo.desc");
  vesk_base::Device repo_b = decode_dev("default/beta/vesk_repo.desc");
  EXPECT_EQ(repo_a.desc_device_id()->to_string(), repo_b.desc_device_id()->to_string());
  ASSERT_NE(repo_a.connect_info(), nullptr);
  EXPECT_EQ(repo_a.connect_info()->endpoints.size(), 2u);
  EXPECT_NE(repo_a.connect_info()->endpoints, repo_b.connect_info()->endpoints);
  for (const auto& ep : repo_a.connect_info()->endpoints) EXPECT_TRUE(ep.is_static_wan());
  EXPECT_NE(decode_dev("default/pn.desc").desc_device_id()->to_string(),
            decode_dev("default/beta/pn.desc").desc_device_id()->to_string());
  auto owner = vesk_base::People::raw_decode(*Asset::get("default/app_repo.desc"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_TRUE(owner->second.empty());
}

TEST(Asset, TextFilesReadAsTheirConfigurations) {
  auto parse = [](std::string_view key) { return toml::parse(text_of(*Asset::get(key))); };
  auto full = parse("default/gateway.toml");
  auto* eps = full["stack"]["wuq"]["endpoint"].as_array();
  ASSERT_NE(eps, nullptr);
  ASSERT_EQ(eps->size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"$none_local_ip_v4", "tcp"}, {"$none_local_ip_v4", "udp"}, {"$ip_v6", "tcp"}, {"$ip_v6", "udp"}};
  for (size_t i = 0; i < 4; ++i) {
    auto& t = *eps->get(i)->as_table();
    EXPECT_EQ(t["host"].value<std::string>(), want[i].first);
    EXPECT_EQ(t["protocol"].value<std::string>(), want[i].second);
    EXPECT_EQ(t["port"].value<int64_t>(), 8050);
    EXPECT_EQ(t["optional"].value<bool>(), true);
  }
  EXPECT_EQ(full["stack"]["config"]["id"].value<std::string>(), "default");
  EXPECT_EQ(full["stack"]["wuq"]["config"]["device"].value<std::string>(), "device");
  auto vqor = parse("vqor/gateway.toml");
  EXPECT_EQ(vqor["stack"]["interface"].as_array()->size(), 3u);
  EXPECT_EQ(vqor["stack"]["config"]["shared_stack"].value<bool>(), true);
  EXPECT_EQ(parse("synology/gateway.toml")["stack"]["wuq"]["endpoint"].as_array()->size(), 4u);
  EXPECT_EQ(parse("vqor/app-manager.toml")["config"]["host_mode"].value<std::string>(), "dev");
  EXPECT_EQ(parse("vqor/debug.toml")["log"]["vesk_wuq"]["console"].value<std::string>(), "off");
  EXPECT_EQ(parse("default/debug.toml")["log"]["global"]["level"].value<std::string>(), "info");
  EXPECT_TRUE(parse("default/acl.toml")["config"].is_table());
}

TEST(InitScript, NamesTheGivenRootShellQuoted) {
  auto embedded = *Asset::get("default/qor-daemon.sh");
  EXPECT_EQ(init_script_for_root(embedded, "/vesk"), text_of(embedded));
  EXPECT_EQ(init_script_for_root(embedded, "/vesk/"), text_of(embedded));
  const std::string s = init_script_for_root(embedded, "/srv/it's here");
  EXPECT_NE(s.find("VESK_ROOT='/srv/it'\\''s here'\n"), std::string::npos);
  EXPECT_NE(s.find("PIDFILE='/srv/it'\\''s here/run/qor-daemon.init.pid'\n"), std::string::npos);
  EXPECT_EQ(s.find("/var/run/qor-daemon.pid"), std::string::npos);
}

class ExtractTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    init_ = dir_ / "init.d";
  }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
  fs::path init_;
};

TEST_F(ExtractTest, EachTargetWritesItsFilesAndOnlyDefaultTheInitScript) {
  const std::vector<std::string> common = {"root/etc/acl/acl.toml",       "root/etc/app-manager/app-manager.toml",
                                           "root/etc/debug.toml",         "root/etc/desc/app_repo.desc",
                                           "root/etc/desc/pn.desc",       "root/etc/desc/vesk_repo.desc",
                                           "root/etc/gateway/gateway.toml"};
  for (auto target : {InstallTarget::Default, InstallTarget::Synology, InstallTarget::Vqor, InstallTarget::Solo}) {
    fs::remove_all(root_);
    fs::remove_all(init_);
    ASSERT_TRUE(QORAsset(target, false, root_, init_).extract().has_value());
    auto want = common;
    if (target == InstallTarget::Default) want.insert(want.begin(), "init.d/qor-daemon");
    EXPECT_EQ(written(), want) << InstallTarget(target).to_string();
    const std::string folder(InstallTarget(target).asset_folder());
    EXPECT_EQ(read(root_ / "etc/gateway/gateway.toml"), text_of(*Asset::get(folder + "/gateway.toml")));
    EXPECT_EQ(read(root_ / "etc/debug.toml"), text_of(*Asset::get(folder + "/debug.toml")));
    // These tests run on the default (beta) channel.
    EXPECT_EQ(read(root_ / "etc/desc/pn.desc"), text_of(*Asset::get(folder + "/beta/pn.desc")));
    EXPECT_EQ(read(root_ / "etc/desc/app_repo.desc"), text_of(*Asset::get(folder + "/app_repo.desc")));
  }
}

TEST_F(ExtractTest, ExistingFilesStayUnlessOverwriteAndTheScriptIsAlways0755) {
  ASSERT_TRUE(QORAsset(InstallTarget::Default, false, root_, init_).extract().has_value());
  const fs::path gw = root_ / "etc/gateway/gateway.toml";
  const fs::path script = init_ / "qor-daemon";
  { std::ofstream(gw) << "mine"; }
  { std::ofstream(script) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
  ASSERT_TRUE(QORAsset(InstallTarget::Default, false, root_, init_).extract().has_value());
  EXPECT_EQ(read(gw), "mine");
  EXPECT_EQ(read(script), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));

  ASSERT_TRUE(QORAsset(InstallTarget::Default, true, root_, init_).extract().has_value());
  EXPECT_EQ(read(gw), text_of(*Asset::get("default/gateway.toml")));
  EXPECT_EQ(read(script), init_script_for_root(*Asset::get("default/qor-daemon.sh"), root_));
}

TEST_F(ExtractTest, FatalAndIgnoredFailures) {
  // A file where the gateway folder should be stops the extraction there.
  fs::create_directories(root_ / "etc");
  { std::ofstream(root_ / "etc/gateway") << "x"; }
  auto r = QORAsset(InstallTarget::Solo, false, root_, init_).extract();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg().rfind("create dir error! dir=" + (root_ / "etc/gateway").string(), 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "etc/app-manager"));
  // The access-control file only serves another service: its failure is ignored.
  fs::remove(root_ / "etc/gateway");
  { std::ofstream(root_ / "etc/acl") << "x"; }
  EXPECT_TRUE(QORAsset(InstallTarget::Solo, false, root_, init_).extract().has_value());
  EXPECT_TRUE(fs::exists(root_ / "etc/desc/pn.desc"));
}

}  // namespace
}  // namespace qor_installer
