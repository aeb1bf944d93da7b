// App packages and the app repository against the chain-service double and the folder-backed
// named-data client.
#include "qor_installer/repo/app_repo_downloader.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qor_daemon/testing/file_test.h"
#include "qor_installer/repo/app_package.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/app_list.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_base/objects/object_id_builder.h"
#include "vesk_client/testing/folder_named_cache_client.h"
#include "vesk_core/app/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_core/app/dec_app.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using vesk_base::ObjectId;
using vesk_base::ZarvyErrorCode;
using vesk_util::testing::make_test_zip;

constexpr const char* kTarget = "x86_64-unknown-linux-gnu";
const std::string kServiceZip = std::string("service/") + kTarget + ".zip";

using qor_daemon::testing::read;
using qor_daemon::testing::write;
std::string zip_text(const std::vector<vesk_util::testing::TestZipEntry>& entries) {
  auto z = make_test_zip(entries);
  return std::string(z.begin(), z.end());
}
ObjectId some_id(uint16_t type, std::string_view name) {
  vesk_base::ObjectIdBuilder b;
  b.obj_type = type;
  return b.build(vesk_base::hash_data(name));
}
vesk_base::DirId dir_id(std::string_view name) { return *vesk_base::DirId::try_from(some_id(9, name)); }
// Every path below `p`, relative to it, in order.
std::vector<std::string> tree(const fs::path& p) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), p).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
// The names in the folder `p` itself, in order.
std::vector<std::string> names(const fs::path& p) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); ++it) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class AppPackageTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ / "named-data";
    repo_ = dir_ / "root/app_repo";
    fs::create_directories(data_);
    fs::create_directories(repo_);
    client_ = std::make_shared<vesk_client::testing::FolderNamedCacheClient>(data_);
    owner_ = some_id(1, "owner");
  }
  // A package directory served by the fake: files by their path inside the package.
  vesk_base::DirId package(std::string_view name, const std::vector<std::pair<std::string, std::string>>& files) {
    vesk_base::DirId id = dir_id(name);
    for (const auto& [path, content] : files) write(data_ / id.to_string() / path, content);
    return id;
  }
  fs::path dest(const vesk_base::DirId& id) const { return repo_ / id.to_string(); }
  ZarvyResult<void> download(const vesk_base::DirId& id, std::string target = kTarget) {
    AppPackageTarget where{.target = std::move(target), .temp_dir = dir_ / "root/tmp"};
    return vesk_runtime::block_on(AppPackage::download(id, owner_, *client_, dest(id), std::move(where)));
  }

  fs::path data_, repo_;
  std::shared_ptr<vesk_client::testing::FolderNamedCacheClient> client_;
  ObjectId owner_;
};

TEST_F(AppPackageTest, PartsLandInTheirFoldersAndTheServiceArchiveIsUnpacked) {
  auto pkg = package("parts", {{"acl/x/y.toml", "acl"},
                               {"dependent/d.txt", "dep"},
                               {kServiceZip, zip_text({{.name = "app/bin/run", .data = "#!/bin/sh\n"}})},
                               {"service/other-target.zip", "not this one"},
                               {"web/index.html", "<html>"}});
  ASSERT_TRUE(download(pkg).has_value());
  const fs::path p = dest(pkg);
  EXPECT_EQ(tree(p), (std::vector<std::string>{"acl", "acl/x", "acl/x/y.toml", "dep", "dep/d.txt", "service",
                                               "service/app", "service/app/bin", "service/app/bin/run", "web",
                                               "web/index.html"}));
  EXPECT_EQ(read(p / "service/app/bin/run"), "#!/bin/sh\n");  // the archive's top folder is kept
  EXPECT_EQ(read(p / "dep/d.txt"), "dep");
  EXPECT_EQ(names(repo_), std::vector<std::string>{pkg.to_string()}) << "no staging folder is left";
}

TEST_F(AppPackageTest, WebPart) {
  const std::string web_zip = zip_text({{.name = "site/index.html", .data = "zipped"}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> web;  // what P/web holds afterwards
    bool archive_left_in_tmp;
  } cases[] = {
      {"archive wins over folder", {{"web.zip", web_zip}, {"web/index.html", "plain"}}, {"site", "site/index.html"},
       false},
      {"a web.zip folder is no archive", {{"web.zip/a", "1"}, {"web.zip/b", "2"}, {"web/index.html", "plain"}},
       {"index.html"}, true},
      {"an entry named exactly acl is a file", {{"acl", "file acl"}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = package(c.name, c.files);
    ASSERT_TRUE(download(pkg).has_value());
    EXPECT_EQ(tree(dest(pkg) / "web"), c.web);
    EXPECT_EQ(fs::exists(dir_ / "root/tmp" / (pkg.to_string() + "-web.zip")), c.archive_left_in_tmp);
  }
  EXPECT_EQ(read(dest(dir_id("an entry named exactly acl is a file")) / "acl"), "file acl");
}

TEST_F(AppPackageTest, ReDownloadReplacesTheFolderAndAPackageWithNoPartLeavesNone) {
  auto pkg = package("redo", {{"acl/new", "new"}});
  write(dest(pkg) / "acl/old", "old version");
  ASSERT_TRUE(download(pkg).has_value());
  EXPECT_EQ(tree(dest(pkg)), (std::vector<std::string>{"acl", "acl/new"}));

  // Only another target's archive: nothing is fetched, and the folder is not created.
  auto empty = package("other target only", {{"service/aarch64-unknown-linux-gnu.zip", "x"}});
  write(dest(empty) / "acl/old", "old version");
  ASSERT_TRUE(download(empty).has_value());
  EXPECT_FALSE(fs::exists(dest(empty)));
}

TEST_F(AppPackageTest, FailedReDownloadKeepsTheWorkingVersion) {
  auto bad_zip = package("bad zip", {{"acl/a", "v2"}, {kServiceZip, "this is no zip"}, {"web/i", "web"}});
  auto gone = package("client fails", {{"acl/a", "v2"}});
  for (const auto& pkg : {bad_zip, gone}) write(dest(pkg) / "acl/a", "working");

  auto r = download(bad_zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::ZipError);
  client_->fail_next(1, vesk_base::ZarvyError(ZarvyErrorCode::Timeout, "stalled"));
  r = download(gone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);

  for (const auto& pkg : {bad_zip, gone}) EXPECT_EQ(tree(dest(pkg)), (std::vector<std::string>{"acl", "acl/a"}));
  for (const auto& pkg : {bad_zip, gone}) EXPECT_EQ(read(dest(pkg) / "acl/a"), "working");
  std::vector<std::string> want = {bad_zip.to_string(), gone.to_string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(repo_), want) << "no staging folder is left";

  // The same package once the source is sound again.
  write(data_ / bad_zip.to_string() / kServiceZip, zip_text({{.name = "ok", .data = "1"}}));
  ASSERT_TRUE(download(bad_zip).has_value());
  EXPECT_EQ(read(dest(bad_zip) / "acl/a"), "v2");
  EXPECT_EQ(read(dest(bad_zip) / "service/ok"), "1");
}

TEST_F(AppPackageTest, ArchiveEntriesStayInsideThePackage) {
  auto pkg = package("hostile", {{kServiceZip, zip_text({
                                                   {.name = "../../escape", .data = "a"},
                                                   {.name = "/etc/abs", .data = "b"},
                                                   {.name = "x/../../up", .data = "c"},
                                                   {.name = "link", .data = "/etc/passwd", .unix_mode = 0120777},
                                                   {.name = "suid", .data = "d", .unix_mode = 0104755},
                                               })}});
  ASSERT_TRUE(download(pkg).has_value());
  const fs::path s = dest(pkg) / "service";
  EXPECT_EQ(tree(s), (std::vector<std::string>{"escape", "etc", "etc/abs", "suid", "x", "x/up"}));
  struct stat st {};
  ASSERT_EQ(::stat((s / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing was written anywhere else.
  for (const std::string& p : tree(dir_)) {
    if (p.starts_with("named-data")) continue;
    EXPECT_TRUE(p == "root" || fs::path(p) == fs::path("root/app_repo") || (dir_ / p).string().starts_with(s.string()) ||
                (dir_ / p) == dest(pkg))
        << p;
  }
}

TEST_F(AppPackageTest, DirEntryThatWouldLeaveThePackageFailsItAndWritesNothing) {
  auto pkg = package("hostile dir", {{"acl/ok", "ok"}});
  client_->add_entry(pkg, "acl/../../../../escape", "x");
  write(dest(pkg) / "acl/ok", "working");
  auto r = download(pkg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(read(dest(pkg) / "acl/ok"), "working");
  for (const std::string& p : tree(dir_)) EXPECT_NE(fs::path(p).filename(), "escape") << p;
}

TEST_F(AppPackageTest, BuildTargetMustBeOneComponent) {
  auto pkg = package("target", {{"acl/a", "x"}});
  for (const char* t : {"", "..", "../../etc/x", "a/b"}) {
    auto r = download(pkg, t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
  }
  EXPECT_EQ(client_->downloads(), 0);
}

class AppRepoTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ / "named-data";
    root_ = dir_ / "root";
    fs::create_directories(data_);
    factory_ = std::make_unique<vesk_client::testing::ScopedFolderClientFactory>(data_);
    owner_ = some_id(1, "app owner");
  }
  vesk_base::DirId package(std::string_view name, const std::vector<std::pair<std::string, std::string>>& files) {
    vesk_base::DirId id = dir_id(name);
    for (const auto& [path, content] : files) write(data_ / id.to_string() / path, content);
    return id;
  }
  // A DecApp on the chain whose version `ver` is `pkg`; its id.
  vesk_base::DecAppId publish_app(const std::string& name, const std::string& ver, const vesk_base::DirId& pkg,
                                  std::optional<std::string> latest = std::nullopt) {
    vesk_base::DecApp app = vesk_core::DecAppObj::create(owner_, name);
    app.body->content.source[ver] = pkg.object_id();
    if (latest) app.body->content.tags["latest"] = *latest;
    const ObjectId id = *app.desc.calculate_id();
    chain_.put_raw(id, *app.encode_to_vec());
    return *vesk_base::DecAppId::try_from(id);
  }
  AppRepoDownloader downloader() {
    return AppRepoDownloader(kTarget, root_, vesk_meta_lib::MetaClient::create(chain_.url()));
  }
  fs::path repo(const vesk_base::DirId& pkg) const { return root_ / "app_repo" / pkg.to_string(); }

  vesk_meta_lib::testing::ChainDouble chain_;
  std::unique_ptr<vesk_client::testing::ScopedFolderClientFactory> factory_;
  fs::path data_, root_;
  ObjectId owner_;
};

TEST_F(AppRepoTest, DownloadAppFetchesTheVersionsPackageWithTheInstallersClient) {
  auto pkg = package("v102", {{"acl/a", "x"}});
  auto app = publish_app("demo", "1.0.2", pkg);
  AppRepoDownloader d = downloader();
  ASSERT_TRUE(vesk_runtime::block_on(d.init()).has_value());
  ASSERT_TRUE(vesk_runtime::block_on(d.download_app(app, "1.0.2")).has_value());
  EXPECT_EQ(read(repo(pkg) / "acl/a"), "x");
  const auto& cfg = factory_->last()->config();
  EXPECT_EQ(cfg.chunk_data_recv_timeout, std::chrono::seconds(600));
  EXPECT_EQ(cfg.remote_chunk_port, 5310);
  EXPECT_EQ(cfg.remote_file_port, 5312);
  EXPECT_EQ(cfg.retry_count, 3);
  EXPECT_EQ(cfg.conn_mode, 1);
  EXPECT_EQ(factory_->last()->init_calls(), 1);
}

TEST_F(AppRepoTest, DownloadAppRefusals) {
  auto pkg = package("p", {{"acl/a", "x"}});
  auto app = publish_app("listed", "1.0.0", pkg);

  vesk_base::DecApp ownerless = vesk_core::DecAppObj::create(owner_, "ownerless");
  ownerless.desc.owner.reset();
  ownerless.body->content.source["1.0.0"] = pkg.object_id();
  const ObjectId ownerless_id = *ownerless.desc.calculate_id();
  chain_.put_raw(ownerless_id, *ownerless.encode_to_vec());

  // The chain answers for `forged` with another app's object.
  auto forged = publish_app("forged", "1.0.0", pkg);
  vesk_base::DecApp other = vesk_core::DecAppObj::create(owner_, "listed");
  other.body->content.source["1.0.0"] = pkg.object_id();
  chain_.put_raw(forged.object_id(), *other.encode_to_vec());
  // Bytes that are no DecApp.
  const ObjectId junk = some_id(400, "junk");
  chain_.put_raw(junk, vesk_base::Bytes{1, 2, 3});

  struct Case {
    const char* name;
    ObjectId id;
    std::string version;
    ZarvyErrorCode code;
  } cases[] = {
      {"version not listed", app.object_id(), "9.9.9", ZarvyErrorCode::NotFound},
      {"app not on the chain", some_id(400, "absent"), "1.0.0", ZarvyErrorCode::NotFound},
      {"app without owner", ownerless_id, "1.0.0", ZarvyErrorCode::InvalidInput},
      {"answer for another object", forged.object_id(), "1.0.0", ZarvyErrorCode::Unmatch},
  };
  AppRepoDownloader d = downloader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk_runtime::block_on(d.download_app(*vesk_base::DecAppId::try_from(c.id), c.version));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_string();
  }
  auto r = vesk_runtime::block_on(d.download_app(*vesk_base::DecAppId::try_from(junk), "1.0.0"));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(root_ / "app_repo"));
  EXPECT_EQ(factory_->last()->downloads(), 0) << "nothing is fetched for a refused app";
}

TEST_F(AppRepoTest, InitFailureCarriesTheClientsCode) {
  factory_->on_create([](vesk_client::testing::FolderNamedCacheClient& c) {
    c.fail_init(vesk_base::ZarvyError(ZarvyErrorCode::NotSupport, "no transport"));
  });
  AppRepoDownloader d = downloader();
  auto r = vesk_runtime::block_on(d.init());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_EQ(r.error().msg(), "init named cache client for repo failed! err=err: (NotSupport, no transport, None)");
}

class AppSyncTest : public AppRepoTest {
 protected:
  void SetUp() override {
    AppRepoTest::SetUp();
    asset_.emplace(InstallTarget::Default, false, root_, dir_ / "init.d");
    ASSERT_TRUE(asset_->extract_app_repo().has_value());
    auto id = downloader().get_sys_app_list_id();
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    list_id_ = *id;
    auto repo_owner = vesk_base::AnyNamedObject::raw_decode(*Asset::get("default/app_repo.desc"));
    list_ = vesk_core::AppListObj::create(*repo_owner->first.calculate_id(), "", "app");
    ASSERT_EQ(*list_.desc.calculate_id(), list_id_);
  }
  void put_list() { chain_.put_raw(list_id_, *list_.encode_to_vec()); }
  ZarvyResult<void> sync() {
    AppRepoDownloader d = downloader();
    return vesk_runtime::block_on(d.download(*asset_));
  }

  std::optional<QORAsset> asset_;
  ObjectId list_id_;
  vesk_base::AppList list_;
};

TEST_F(AppSyncTest, EmptyListMakesTheRepositoryWithoutTheNamedDataClient) {
  factory_->on_create([](vesk_client::testing::FolderNamedCacheClient& c) {
    c.fail_init(vesk_base::ZarvyError(ZarvyErrorCode::NotSupport, "no transport"));
  });
  put_list();
  ASSERT_TRUE(sync().has_value());
  const vesk_base::Bytes bytes = *list_.encode_to_vec();
  EXPECT_EQ(read(root_ / "app_repo/app_list.obj"), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(tree(root_ / "app_repo"), (std::vector<std::string>{"app_list.obj"}));
  EXPECT_EQ(factory_->last()->init_calls(), 0);
}

TEST_F(AppSyncTest, EveryEntryAndTheIncludedAppsAreDownloaded) {
  auto off_pkg = package("off", {{"acl/a", "off"}});
  auto off = publish_app("status off", "2.0.0", off_pkg);
  auto old_pkg = package("old", {{"acl/a", "old"}});
  auto new_pkg = package("new", {{"acl/a", "new"}});
  vesk_base::DecApp both = vesk_core::DecAppObj::create(owner_, "listed and included");
  both.body->content.source["1.0.0"] = old_pkg.object_id();
  both.body->content.source["1.1.0"] = new_pkg.object_id();
  both.body->content.tags["latest"] = "1.1.0";
  const auto both_id = *vesk_base::DecAppId::try_from(*both.desc.calculate_id());
  chain_.put_raw(both_id.object_id(), *both.encode_to_vec());
  auto untagged = publish_app("no latest tag", "1.0.0", package("untagged", {{"acl/a", "u"}}));
  const ObjectId repo_owner = *list_.desc.owner;
  ASSERT_TRUE(vesk_core::AppListObj::put(list_, vesk_core::AppStatusObj::create(repo_owner, off, "2.0.0", false)));
  ASSERT_TRUE(vesk_core::AppListObj::put(list_, vesk_core::AppStatusObj::create(repo_owner, both_id, "1.0.0", true)));
  put_list();
  const auto absent = *vesk_base::DecAppId::try_from(some_id(400, "absent"));
  write(root_ / "etc/app-manager/app-manager.toml", "[app]\ninclude = ['" + absent.to_string() + "', '" +
                                                        untagged.to_string() + "', '" + both_id.to_string() + "']\n");

  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(read(repo(off_pkg) / "acl/a"), "off") << "a status flag that is off is downloaded all the same";
  EXPECT_EQ(read(repo(new_pkg) / "acl/a"), "new") << "the included entry replaced the listed one";
  EXPECT_FALSE(fs::exists(repo(old_pkg)));
  EXPECT_FALSE(fs::exists(repo(dir_id("untagged"))));

  vesk_base::Bytes written;
  ASSERT_TRUE(vesk_base::read_object_file_append(root_ / "app_repo/app_list.obj", written).has_value());
  auto back = vesk_base::AppList::clone_from_slice(written);
  ASSERT_TRUE(back.has_value());
  const auto* entries = *vesk_core::AppListObj::app_list(*back);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(*vesk_core::AppStatusObj::version(*entries->find(both_id)), "1.1.0");
  EXPECT_TRUE(*vesk_core::AppStatusObj::status(*entries->find(both_id)));
}

TEST_F(AppSyncTest, FailuresEndTheSyncBeforeTheListIsWritten) {
  // A listed app the chain lacks.
  const auto absent = *vesk_base::DecAppId::try_from(some_id(400, "absent"));
  ASSERT_TRUE(vesk_core::AppListObj::put(list_, vesk_core::AppStatusObj::create(*list_.desc.owner, absent, "1", true)));
  put_list();
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(root_ / "app_repo/app_list.obj"));

  // A list without owner cannot own the included entries.
  vesk_base::AppList ownerless = list_;
  ownerless.desc.owner.reset();
  chain_.put_raw(list_id_, *ownerless.encode_to_vec());
  r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch) << "its id is another list's";

  chain_.erase(list_id_);
  r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(root_ / "app_repo/app_list.obj"));
}

}  // namespace
}  // namespace qor_installer
