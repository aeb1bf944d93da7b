#include "qor_daemon/config_repo/meta.h"

#include <fstream>

#include <gtest/gtest.h>

#include "qor_daemon/config/device_config.h"
#include "vesk_base/base/log.h"
#include "vesk_core/app/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_core/app/dec_app.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::Bytes;
using vesk_base::DecAppId;
using vesk_base::ZarvyErrorCode;
using vesk_core::AppListObj;
using vesk_core::AppStatusObj;
using vesk_core::DecAppObj;
using vesk_meta_lib::testing::ChainDouble;
using vesk_runtime::block_on;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

vesk_base::Dir make_dir(const std::vector<std::string>& names) {
  vesk_base::NDNObjectList list;
  for (const auto& n : names) {
    vesk_base::ObjectId id = vesk_base::ObjectId::from_str("5aSixgLz9ZGFQbsFAaq5KbBKVcbiBrVUMNPHjFmyKyPu").value();
    list.object_map.emplace(n, vesk_base::InnerNodeInfo{vesk_base::Attributes{}, vesk_base::InnerNode(id)});
  }
  return vesk_base::NamedObjectBuilder<vesk_base::DirDescContent, vesk_base::DirBodyContent>(
             vesk_base::DirDescContent{vesk_base::Attributes{},
                                       vesk_base::NDNObjectInfo(std::in_place_index<1>, std::move(list))},
             vesk_base::DirBodyContent{std::map<vesk_base::ObjectId, Bytes>{}})
      .build();
}

class MetaRepoTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    desc_dir_ = dir_ / "desc";
    fs::create_directories(desc_dir_);
    auto key = vesk_base::PrivateKey::generate_secp256k1();
    repo_device_ = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(bytes_of("repo")), {}, {}, {},
                                             key.public_key(), vesk_base::Area{86, 1, 20, 9}, 2)
                       .build();
    Bytes b = *repo_device_.to_vec();
    std::ofstream(desc_dir_ / "vesk_repo.desc", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    owner_ = *repo_device_.desc.calculate_id();
    config_.target = "x86_64-linux";
    publish_system_config(config_);
  }

  std::unique_ptr<DeviceConfigMetaRepo> repo(MetaRepoSettings s = {}) {
    s.desc_dir = desc_dir_;
    s.min_wait = std::chrono::milliseconds(20);
    s.max_wait = std::chrono::milliseconds(40);
    return std::make_unique<DeviceConfigMetaRepo>(s, vesk_meta_lib::MetaClient::create(chain_->url())
                                                         .with_timeout(std::chrono::seconds(30)));
  }

  // A service on the chain: its DecApp with one Dir per version, holding `files`.
  DecAppId put_service(const std::string& name, const std::map<std::string, std::vector<std::string>>& versions) {
    vesk_base::DecApp app = DecAppObj::create(owner_, name);
    for (const auto& [v, files] : versions) {
      vesk_base::Dir dir = make_dir(files);
      vesk_base::ObjectId dir_id = *dir.desc.calculate_id();
      chain_->put_raw(dir_id, *dir.to_vec());
      app.body->content.source[v] = dir_id;
      dirs_[name + "@" + v] = dir_id;
    }
    vesk_base::ObjectId id = *app.desc.calculate_id();
    chain_->put_raw(id, *app.to_vec());
    return DecAppId::try_from(id).value();
  }

  void put_list(const std::vector<std::tuple<DecAppId, std::string, bool>>& entries, uint64_t time = 1000,
                std::string list_id = "nightly") {
    vesk_base::AppList list = AppListObj::create(owner_, list_id, "service");
    for (const auto& [id, v, run] : entries) ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(owner_, id, v, run), time));
    chain_->put_raw(*AppListObj::generate_id(owner_, list_id, "service"), *list.to_vec());
  }

  std::unique_ptr<ChainDouble> chain_ = std::make_unique<ChainDouble>();
  fs::path desc_dir_;
  vesk_base::Device repo_device_ = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(bytes_of("x")), {},
                                                             {}, {}, vesk_base::PrivateKey::generate_secp256k1().public_key(),
                                                             vesk_base::Area{}, 0)
                                       .build();
  vesk_base::ObjectId owner_;
  SystemConfig config_;
  std::map<std::string, vesk_base::ObjectId> dirs_;
};

TEST_F(MetaRepoTest, ListToSortedDeviceConfigText) {
  auto b = put_service("b-svc", {{"1.0.1", {"x86_64-linux", "x86_64-linux.zip"}}});
  auto a = put_service("a-svc", {{"2.0.0", {"x86_64-linux.zip"}}, {"2.1.0", {"x86_64-linux.zip"}}});
  put_list({{b, "1.0.1", true}, {a, "2.0.0", false}});
  auto r = repo();
  ASSERT_TRUE(r->init().has_value());
  auto text = block_on(r->fetch());
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  ServiceConfig ea{a.to_string(), "a-svc", dirs_["a-svc@2.0.0"].to_string() + "/x86_64-linux.zip", "2.0.0", true,
                   ServiceState::Stop};
  ServiceConfig eb{b.to_string(), "b-svc", dirs_["b-svc@1.0.1"].to_string() + "/x86_64-linux", "1.0.1", true,
                   ServiceState::Run};
  // The exact text of the one writer, in name order; the default service version keeps the
  // list's version although a newer one exists.
  EXPECT_EQ(*text, DeviceConfig::to_toml_text({ea, eb}));
  auto back = DeviceConfig::parse_text(*text, "device-config.toml");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, (std::vector<ServiceConfig>{ea, eb}));
}

TEST_F(MetaRepoTest, CachesAndTheChangeTest) {
  auto a = put_service("a", {{"1.0.0", {"x86_64-linux"}}});
  put_list({{a, "1.0.0", true}});
  auto r = repo();
  auto first = block_on(r->fetch());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  chain_->reset_counts();
  // Default service version, same list and configuration: only the list is read.
  ASSERT_EQ(block_on(r->fetch()).value(), *first);
  EXPECT_EQ(chain_->count(ChainDouble::Kind::View), 1);
  // A changed list (new update time) clears the service-object cache and regenerates.
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  put_list({{a, "1.0.0", false}}, 2000);
  chain_->reset_counts();
  auto second = block_on(r->fetch());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(chain_->count(ChainDouble::Kind::View), 2);  // the list and the service object; the Dir is cached
  auto warns = capture.sink().messages(vesk_base::log::Level::Warn, "qor_daemon::config_repo::meta");
  EXPECT_NE(std::find(warns.begin(), warns.end(), "service list changed! now will clear meta cache"), warns.end());
}

TEST_F(MetaRepoTest, SpecificVersionsAndTheServiceListVersion) {
  // Patch numbers above the channel's semver epoch.
  auto a = put_service("a", {{"1.0.100", {"x86_64-linux"}}, {"1.2.100", {"x86_64-linux"}}, {"2.0.100", {"x86_64-linux"}}});
  put_list({{a, "1.0.100", true}}, 1000, "1.0");
  SystemConfig c = config_;
  c.service_list_version = ServiceListVersion::specific("1.0");
  c.service_version = ServiceVersion::specific("^1.0");
  publish_system_config(c);
  auto r = repo();
  auto text = block_on(r->fetch());
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  auto list = DeviceConfig::parse_text(*text, "f").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].version, "1.2.100");
  c.service_version = ServiceVersion::specific(">=9");
  c.preview = true;
  publish_system_config(c);
  auto none = block_on(r->fetch());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_NE(none.error().msg().find("configed version=>=9, preview=Some(\"preview\"), "), std::string::npos)
      << none.error().msg();
}

TEST_F(MetaRepoTest, Failures) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    ZarvyErrorCode code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no list", [] {}, ZarvyErrorCode::NotFound, "load service list object from meta chain but not found!"},
      {"list bytes of another object",
       [&] { chain_->put_raw(*AppListObj::generate_id(owner_, "nightly", "service"), *repo_device_.to_vec()); },
       ZarvyErrorCode::Unmatch, ""},
      {"missing service object",
       [&] { put_list({{DecAppId::try_from(*DecAppObj::generate_id(owner_, "ghost")).value(), "1.0.0", true}}); },
       ZarvyErrorCode::NotFound, "load service object from meta chain but not found!"},
      {"no source for the version",
       [&] { put_list({{put_service("a", {{"1.0.0", {"x86_64-linux"}}}), "2.0.0", true}}); }, ZarvyErrorCode::NotFound,
       "get version from service object failed!"},
      {"target missing from the dir",
       [&] { put_list({{put_service("a", {{"1.0.0", {"arm-linux.zip"}}}), "1.0.0", true}}); },
       ZarvyErrorCode::NotFound, ", target=x86_64-linux.zip"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    chain_ = std::make_unique<ChainDouble>();
    c.prepare();
    auto r = block_on(repo()->fetch());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << r.error().msg();
  }
  // A missing config device fails init with the loader's error.
  fs::remove(desc_dir_ / "vesk_repo.desc");
  EXPECT_FALSE(repo()->init().has_value());
}

TEST_F(MetaRepoTest, AnUnreachableChainIsRetriedThreeTimes) {
  // Nothing listens on port 1: every attempt fails at once with HttpError.
  auto r = std::make_unique<DeviceConfigMetaRepo>(
      MetaRepoSettings{.min_wait = std::chrono::milliseconds(40), .max_wait = std::chrono::milliseconds(40),
                       .desc_dir = desc_dir_},
      vesk_meta_lib::MetaClient::create("http://127.0.0.1:1/"));
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  auto start = std::chrono::steady_clock::now();
  auto got = block_on(r->fetch());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ZarvyErrorCode::HttpError) << got.error().to_string();
  // Waits d, 2d and 4d between the four attempts; none after the last.
  EXPECT_GE(took, std::chrono::milliseconds(40 * 7));
  size_t attempts = 0;
  for (auto& m : capture.sink().messages(vesk_base::log::Level::Info, "qor_daemon::config_repo::meta")) {
    attempts += m.starts_with("device config repo:");
  }
  EXPECT_EQ(attempts, 4u);
  // Each wait says what it waits for, in whole seconds rounded up.
  const std::vector<std::string> want = {
      "chain node not reachable (attempt 1 of 4), next try in 1 s",
      "chain node not reachable (attempt 2 of 4), next try in 1 s",
      "chain node not reachable (attempt 3 of 4), next try in 1 s",
      "chain node not reachable (attempt 4 of 4), giving up",
  };
  EXPECT_EQ(capture.sink().messages(vesk_base::log::Level::Warn, "qor_daemon::config_repo::meta"), want);
}

// A caller's bound that ends before the next try: the fetch gives up at once and says so,
// rather than sleep into the bound.
TEST_F(MetaRepoTest, AnUnreachableChainGivesUpWhenTheDeadlineComesFirst) {
  auto r = std::make_unique<DeviceConfigMetaRepo>(
      MetaRepoSettings{.min_wait = std::chrono::seconds(600), .max_wait = std::chrono::seconds(600),
                       .desc_dir = desc_dir_},
      vesk_meta_lib::MetaClient::create("http://127.0.0.1:1/"));
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Warn);
  auto got = block_on(r->fetch_until(std::chrono::steady_clock::now() + std::chrono::seconds(300)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ZarvyErrorCode::HttpError) << got.error().to_string();
  auto lines = capture.sink().messages(vesk_base::log::Level::Warn, "qor_daemon::config_repo::meta");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("chain node not reachable (attempt 1 of 4), giving up: the wait for the device "
                                   "configuration ends in "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" s, before the next try would start")) << lines[0];
}

TEST(DeviceConfigGeneratorTest, SameNamesIdsAndSyncList) {
  auto owner = vesk_base::ObjectId();
  auto owner2 = vesk_base::ObjectId::from_str("5aSixgLz9ZGFQbsFAaq5KbBKVcbiBrVUMNPHjFmyKyPu").value();
  // Two service objects of one name (other owners) listed side by side.
  vesk_base::DecApp one = DecAppObj::create(owner, "one");
  vesk_base::DecApp same = DecAppObj::create(owner2, "one");
  auto id1 = DecAppId::try_from(*one.desc.calculate_id()).value();
  auto id2 = DecAppId::try_from(*same.desc.calculate_id()).value();
  vesk_base::AppList list = AppListObj::create(owner, "nightly", "service");
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(owner, id1, "1", true), 1));
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(owner, id2, "2", false), 1));
  DeviceConfigGenerator g;
  for (const auto& [id, status] : *AppListObj::app_list(list).value()) g.add_service(status);
  g.update_service(one, "F1", "1");
  g.update_service(same, "F2", "2");
  ASSERT_EQ(g.service.size(), 2u);
  for (auto& c : g.service) {
    EXPECT_EQ(c.id, id2.to_string());
    EXPECT_EQ(c.fid, "F2");
    EXPECT_EQ(c.name, "one");
  }
  g.service.push_back(ServiceConfig{"", "empty-id", "F", "1", true, ServiceState::Run});
  g.service.push_back(ServiceConfig{"not-an-id", "bad-id", "F", "1", true, ServiceState::Run});
  g.service.push_back(ServiceConfig{DecAppId::try_from(*DecAppObj::generate_id(owner, "gone")).value().to_string(),
                                    "gone", "F", "1", true, ServiceState::Run});
  g.sync_list(list);
  ASSERT_EQ(g.service.size(), 1u);  // the adjacent duplicate, the empty, bad and unlisted ids dropped
  g.service.push_back(ServiceConfig{id1.to_string(), "B", "F", "1", true, ServiceState::Run});
  g.service.push_back(ServiceConfig{id1.to_string(), "Ab", "F", "1", true, ServiceState::Run});
  g.service.push_back(ServiceConfig{id1.to_string(), "A", "F", "1", true, ServiceState::Run});
  g.sort();
  std::vector<std::string> names;
  for (auto& c : g.service) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Ab", "B", "one"}));
}

}  // namespace
}  // namespace qor_daemon
