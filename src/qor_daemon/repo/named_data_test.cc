/*
 * Tests the named-data repository against a fake client that serves packages from a folder. The
 * fixture installs the fake's factory before any repository is made, so NamedDataRepo::create()
 * picks it up, and `fake_->last()` then gives access to the client behind the newest repository,
 * to script failures, stall it or count downloads. Waits are set to milliseconds, since a fetch
 * sleeps after each failed attempt. The last test puts the repository under a RepoManager to check
 * it together with the fetch bound.
 */
#include "qor_daemon/repo/named_data.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "qor_daemon/repo/manager.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_base/base/log.h"
#include "vesk_client/testing/folder_named_cache_client.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;
using namespace std::chrono_literals;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_client::testing::ScopedFolderClientFactory;

// Ids of a Dir and of a File object (their type codes are what matters here).
constexpr char kDirId[] = "7jMmeXZt2ayzxezainRMovJ1232WVU8x4247R4rpJEFJ";
constexpr char kFileId[] = "7Tk94YfgjquYqCCZUU5Ev4g9MJcz85sECSreC2YqQQm6";


class NamedDataRepoTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    data_ = folder("data");
    // Has to be in place before make() is called, as the repository creates its client while it is
    // being built.
    fake_ = std::make_unique<ScopedFolderClientFactory>(data_);
  }
  std::shared_ptr<NamedDataRepo> make(std::chrono::milliseconds first_wait = 1ms) {
    // A range one millisecond wide leaves a single value to draw, so the first wait is exactly
    // first_wait. With the default of 1 ms, four failures sleep 1 + 2 + 4 + 8 = 15 ms.
    auto repo = vesk_runtime::block_on(NamedDataRepo::create({first_wait, first_wait + 1ms, 4}));
    EXPECT_TRUE(repo.has_value());
    return repo.has_value() ? *repo : nullptr;
  }
  ZarvyResult<void> fetch(NamedDataRepo& repo, const std::string& id, const fs::path& local) {
    return vesk_runtime::block_on(repo.fetch(RepoPackageInfo(id), local));
  }

  fs::path data_;
  std::unique_ptr<ScopedFolderClientFactory> fake_;
};

// The environment moves the ports and the first wait; a value that is no number in range keeps
// the default.
TEST(NamedDataEnvTest, PortsAndFirstWait) {
  // The rows probe both edges: 65535 is accepted and 65536 is not, port 0 is refused while a wait
  // of 0 is valid, and 90000000 ms lies above the limit of 86400000 ms. An empty wait counts as
  // unset.
  struct Case {
    const char* chunk;
    const char* wait;
    uint16_t want_chunk;
    std::optional<std::chrono::milliseconds> want_wait;  // none: the default range
  } cases[] = {
      {"6310", "0", 6310, 0ms},     {"65535", "250", 65535, 250ms}, {"0", "-1", 5310, std::nullopt},
      {"65536", "x", 5310, std::nullopt}, {"12ab", "", 5310, std::nullopt}, {" 80", "90000000", 5310, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chunk) + " " + c.wait);
    ::setenv("QOR_NAMED_DATA_CHUNK_PORT", c.chunk, 1);
    ::setenv("QOR_NAMED_DATA_LOCAL_CHUNK_PORT", "1410", 1);
    ::setenv("QOR_NAMED_DATA_FIRST_WAIT_MS", c.wait, 1);
    // Settings are built anew in each round, after the variables were set, because they are read
    // at the time of the call.
    const auto config = NamedDataRepo::client_config();
    EXPECT_EQ(config.remote_chunk_port, c.want_chunk);
    EXPECT_EQ(config.remote_file_port, 5312);
    EXPECT_EQ(config.local_chunk_port, 1410);
    const NamedDataRetryOptions retry = named_data_retry_from_env();
    EXPECT_EQ(retry.first_wait_min, c.want_wait.value_or(NamedDataRetryOptions{}.first_wait_min));
    // A wait from the environment is a range of one value, so its excluded end lies 1 ms above;
    // otherwise both ends are the defaults.
    EXPECT_EQ(retry.first_wait_max, c.want_wait ? *c.want_wait + 1ms : NamedDataRetryOptions{}.first_wait_max);
  }
  // The environment belongs to the whole process: left set, these values would move the ports that
  // other tests expect at their defaults.
  for (const char* name : {"QOR_NAMED_DATA_CHUNK_PORT", "QOR_NAMED_DATA_LOCAL_CHUNK_PORT", "QOR_NAMED_DATA_FIRST_WAIT_MS"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(NamedDataRepo::client_config().local_chunk_port, 1310);
}

TEST_F(NamedDataRepoTest, StartsItsClientWithTheRepositorySettings) {
  auto repo = make();
  ASSERT_TRUE(repo);
  auto client = fake_->last();
  EXPECT_EQ(client->init_calls(), 1);
  EXPECT_EQ(client->config().chunk_data_recv_timeout, 900s);
  EXPECT_EQ(client->config().remote_chunk_port, 5310);
  EXPECT_EQ(client->config().remote_file_port, 5312);
  EXPECT_EQ(client->config().retry_count, 1);
  EXPECT_EQ(client->config().conn_mode, 1);
  EXPECT_EQ(repo->get_type(), RepoType::NamedData);

  // Applies to the client created next; the one behind `repo` has already started.
  fake_->on_create([](auto& c) { c.fail_init(ZarvyError(ZarvyErrorCode::ConnectFailed, "no stack")); });
  // Uses the default waits of a minute or more without delay, because a failed start is returned
  // at once and not retried.
  auto failed = vesk_runtime::block_on(NamedDataRepo::create());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ZarvyErrorCode::ConnectFailed);
  EXPECT_EQ(failed.error().msg(), "init named cache client for repo failed! err=err: (ConnectFailed, no stack, None)");
}

TEST_F(NamedDataRepoTest, FileAndDirRoads) {
  auto repo = make();
  // 204803 bytes, three more than a whole number of KiB, so a short tail has to arrive too.
  std::string content(200 * 1024 + 3, 'p');
  write(data_ / "pkgname", content);
  // A neighbour whose name begins with the wanted one; it must not be taken for it.
  write(data_ / "pkgname.old", "x");
  write(fs::path(data_) / kDirId / "linux/pkg.zip", "in-dir");
  write(fs::path(data_) / kDirId / "other.zip", "other");

  write(dir_ / "out", "longer leftover that must be truncated away entirely");
  ASSERT_TRUE(fetch(*repo, "pkgname", dir_ / "out").has_value());
  EXPECT_EQ(read(dir_ / "out"), content);

  // The inner path only selects the file. It lands exactly at the local path given, without its
  // own name or the linux folder.
  ASSERT_TRUE(fetch(*repo, std::string(kDirId) + "/linux/pkg.zip", dir_ / "dir-out").has_value());
  EXPECT_EQ(read(dir_ / "dir-out"), "in-dir");
}

TEST_F(NamedDataRepoTest, FourAttemptsWithDoublingWaitsThenTheLastError) {
  auto repo = make(40ms);
  auto client = fake_->last();
  // Uses up all four attempts. P does exist in the data folder, so the failure comes from the
  // script alone.
  client->fail_next(4, ZarvyError(ZarvyErrorCode::NotFound, "no holder"));
  write(data_ / "P", "pkg");
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(*repo, "P", dir_ / "out");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "download named data error! info=" + RepoPackageInfo("P").debug_string() +
                                 ", err=err: (NotFound, no holder, None)");
  EXPECT_EQ(client->downloads(), 4);
  EXPECT_GE(took, 40ms * 15);  // waits r, 2r, 4r and 8r, the last one included

  // One failure that leaves a byte behind, then a success: two more downloads make six in total.
  client->fail_next(1, ZarvyError(ZarvyErrorCode::Timeout, "slow"), /*partial_bytes=*/1);
  ASSERT_TRUE(fetch(*repo, "P", dir_ / "out").has_value());
  EXPECT_EQ(client->downloads(), 6);
  // The stray byte is gone, as each attempt starts the file anew instead of appending.
  EXPECT_EQ(read(dir_ / "out"), "pkg");
}

TEST_F(NamedDataRepoTest, FaultsThatMustNotPassForAPackage) {
  auto repo = make();
  write(data_ / "P", "pkg");
  // Nothing can be flushed into /dev/full: an I/O error, not a fetched package.
  auto full = fetch(*repo, "P", "/dev/full");
  ASSERT_FALSE(full.has_value());
  // The download itself succeeded; only the flush failed, and that alone must turn the attempt
  // into an error.
  EXPECT_EQ(full.error().code(), ZarvyErrorCode::IoError);
  EXPECT_TRUE(full.error().msg().starts_with("flush to dest file error! info=")) << full.error().msg();

  // An inner path that selects nothing leaves no file: NotFound, even over an earlier attempt's
  // partial file.
  write(fs::path(data_) / kDirId / "a.zip", "a");
  write(dir_ / "out", "partial");
  auto none = fetch(*repo, std::string(kDirId) + "/missing.zip", dir_ / "out");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ZarvyErrorCode::NotFound);
  // The planted "partial" was removed before the download and nothing replaced it. Had it stayed,
  // it would have passed for the package.
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // An inner path naming a folder of the Dir is no package file either.
  write(fs::path(data_) / kDirId / "sub/x", "x");
  EXPECT_FALSE(fetch(*repo, std::string(kDirId) + "/sub", dir_ / "out2").has_value());
}

TEST_F(NamedDataRepoTest, DirRoadNeedsADirId) {
  auto repo = make();
  auto client = fake_->last();
  // The first id is no object id at all; the second is well formed but belongs to a File, type
  // code 8 where a Dir needs 9.
  struct Case {
    std::string fid;
    ZarvyErrorCode code;
  } cases[] = {{"somename", ZarvyErrorCode::InvalidFormat}, {kFileId, ZarvyErrorCode::InvalidParam}};
  for (const auto& c : cases) {
    auto r = fetch(*repo, c.fid + "/pkg.zip", dir_ / "out");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().msg().starts_with("invalid named data dir id! info=")) << r.error().msg();
    if (c.fid == kFileId) {
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
      EXPECT_NE(r.error().msg().find("expect obj_type_code is: 9, current obj_type_code is:8"), std::string::npos);
    }
  }
  // Both ids fail on parsing, in every attempt, before the client is asked for anything.
  EXPECT_EQ(client->downloads(), 0);
}

TEST_F(NamedDataRepoTest, ManagerWithNamedDataOnlyAndAStalledClient) {
  write(data_ / "P", "pkg");
  fs::create_directories(dir_ / "cache");
  // The waits after four failures add up to 15 ms, well inside the 300 ms bound, so ordinary
  // failures would end with their own error and not with Timeout.
  auto manager = vesk_runtime::block_on(RepoManager::new_with_named_data(
      RepoSettings{.fetch_timeout = 300ms, .named_data = {1ms, 2ms, 4}}, dir_ / "cache"));
  ASSERT_TRUE(manager.has_value()) << manager.error().msg();
  ASSERT_EQ((*manager)->repos().size(), 1u);
  auto ok = vesk_runtime::block_on((*manager)->fetch_service("P"));
  ASSERT_TRUE(ok.has_value()) << ok.error().msg();
  EXPECT_EQ(*ok, dir_ / "cache/P");
  EXPECT_EQ(read(dir_ / "cache/P"), "pkg");

  // The newest client is the one inside the manager, so its next download hangs until the
  // manager's bound ends it.
  fake_->last()->stall(true);
  auto stalled = vesk_runtime::block_on((*manager)->fetch_service("P"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().code(), ZarvyErrorCode::Timeout);
  // The package of the successful fetch is gone too: a timed-out fetch does not fall back on the
  // earlier copy.
  EXPECT_FALSE(fs::exists(dir_ / "cache/P"));
}

}  // namespace
}  // namespace qor_daemon
