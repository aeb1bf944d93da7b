#include "qor_installer/repo/repo_downloader.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "qor_daemon/repo/local.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_base/base/log.h"
#include "vesk_client/testing/folder_named_cache_client.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor_daemon::RepoType;
using vesk_base::ZarvyErrorCode;
using vesk_client::testing::ScopedFolderClientFactory;

using qor_daemon::testing::read;
using qor_daemon::testing::write;

std::vector<qor_daemon::ServiceConfig> services(std::vector<std::string> fids) {
  std::vector<qor_daemon::ServiceConfig> list;
  for (auto& fid : fids) {
    qor_daemon::ServiceConfig c;
    c.name = "svc" + std::to_string(list.size());
    c.fid = std::move(fid);
    list.push_back(std::move(c));
  }
  return list;
}

const qor_daemon::NamedDataRetryOptions kQuickRetry{1ms, 2ms, 2};

class RepoDownloaderTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "store");
    write(dir_ / "device-config.toml", "service = []\n");
  }
  RepoDownloader downloader() {
    qor_daemon::RepoSettings settings;
    settings.named_data = kQuickRetry;
    return RepoDownloader(dir_ / "store", dir_ / "device-config.toml", dir_ / "cache", settings);
  }
  qor_daemon::RepoManager::RepoList named_data_repos() {
    auto repos = vesk_runtime::block_on(RepoDownloader::sync_repos({}, kQuickRetry));
    EXPECT_TRUE(repos.has_value());
    return repos.value_or(qor_daemon::RepoManager::RepoList{});
  }
};

TEST(RepoDownloaderNames, StoreNameIsOneComponent) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"D", "D"},
      {"D/linux/pkg.zip", "D_linux_pkg.zip"},
      {"D/", "D_"},
      {"/", std::nullopt},
      {"../a", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(RepoDownloader::store_name(id), want) << id;
}

// A sync that fails part-way keeps what it copied; the rerun skips what is present, fetches
// again a zero-length leftover (no package is empty), clears the temporary files of an
// interrupted run and finishes.
TEST_F(RepoDownloaderTest, FailedSyncResumesAndSkipsPresentFiles) {
  ScopedFolderClientFactory fake(dir_ / "named");
  write(dir_ / "named/A", "package A");
  write(dir_ / "named/C", "package C");
  vesk_base::log::ScopedCapture capture;
  auto first = vesk_runtime::block_on(downloader().sync(services({"A", "B", "C"}), named_data_repos()));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(read(dir_ / "store/A"), "package A");
  EXPECT_FALSE(fs::exists(dir_ / "store/B"));
  EXPECT_FALSE(fs::exists(dir_ / "store/C"));
  EXPECT_FALSE(fs::exists(dir_ / "store/device-config.toml"));

  write(dir_ / "named/B", "package B");
  write(dir_ / "store/C", "");
  write(dir_ / "store/.B.tmp.4242.0", "half of B");
  write(dir_ / "store/.D.tmp.1.2", "a package named like a temporary file");
  auto second =
      vesk_runtime::block_on(downloader().sync(services({"A", "B", "C", ".D.tmp.1.2"}), named_data_repos()));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(fake.last()->downloads(), 2);  // B and the empty C, by the new client
  EXPECT_EQ(read(dir_ / "store/B"), "package B");
  EXPECT_EQ(read(dir_ / "store/C"), "package C");
  EXPECT_EQ(read(dir_ / "store/device-config.toml"), "service = []\n");
  EXPECT_FALSE(fs::exists(dir_ / "store/.B.tmp.4242.0"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "store")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".D.tmp.1.2", "A", "B", "C", "device-config.toml"}));
  auto infos = capture.sink().messages(vesk_base::log::Level::Info, "qor_installer::repo_downloader");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "local file already exists! file=" + (dir_ / "store/A").string()),
            infos.end());
}

TEST_F(RepoDownloaderTest, UnsafeIdRefusesTheListBeforeAnyFetch) {
  ScopedFolderClientFactory fake(dir_ / "named");
  write(dir_ / "named/A", "package A");
  auto r = vesk_runtime::block_on(downloader().sync(services({"A", ".."}), named_data_repos()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(fake.last()->downloads(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "store/A"));
}

TEST_F(RepoDownloaderTest, EmptyListCopiesOnlyTheDeviceConfig) {
  auto r = vesk_runtime::block_on(downloader().sync({}, {}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(read(dir_ / "store/device-config.toml"), "service = []\n");
}

// The sync's own named-data repository comes first and replaces a configured one; when the
// named-data client cannot start the configured plain repositories serve alone, and with none
// the client's failure is the sync's.
TEST_F(RepoDownloaderTest, SyncRepositories) {
  auto local = std::make_shared<qor_daemon::LocalRepo>((dir_ / "source").string());
  {
    ScopedFolderClientFactory fake(dir_ / "named");
    auto configured = named_data_repos();
    configured.push_back(local);
    auto repos = vesk_runtime::block_on(RepoDownloader::sync_repos(configured, kQuickRetry));
    ASSERT_TRUE(repos.has_value());
    ASSERT_EQ(repos->size(), 2u);
    EXPECT_EQ((*repos)[0]->get_type(), RepoType::NamedData);
    EXPECT_NE((*repos)[0], configured[0]);
    EXPECT_EQ((*repos)[1], local);
  }
  ScopedFolderClientFactory no_transport(dir_ / "named");
  no_transport.on_create([](vesk_client::testing::FolderNamedCacheClient& c) {
    c.fail_init(vesk_base::ZarvyError(ZarvyErrorCode::NotSupport, "no transport"));
  });
  auto none = vesk_runtime::block_on(RepoDownloader::sync_repos({}, kQuickRetry));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ZarvyErrorCode::NotSupport);
  auto plain = vesk_runtime::block_on(RepoDownloader::sync_repos({local}, kQuickRetry));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0], local);
}

}  // namespace
}  // namespace qor_installer
