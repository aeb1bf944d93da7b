/*
 * Runs RepoManager over real cache and store folders, with local repositories, scripted ones and
 * one that stalls, so the tests need no server. The fixture blocks on the manager's coroutines:
 * load() parses TOML text and hands over its `repository` array, fetch() uses the loaded list, and
 * fetch_with() passes a list of its own and leaves the loaded one out. Outcomes are read from the
 * returned path or error, the bytes of the cache file, the names left in the cache folder and the
 * captured log records. The tests on LocalRepo's refusals and failures call it directly, without
 * the manager.
 */
#include "qor_daemon/repo/manager.h"

#include <gtest/gtest.h>

#include "qor_daemon/repo/local.h"
#include "qor_daemon/testing/file_test.h"
#include "vesk_client/testing/folder_named_cache_client.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;
using vesk_base::ZarvyErrorCode;
using vesk_base::log::Level;
// The log checks filter by this target, so it has to equal the one the manager logs under.
constexpr std::string_view kTarget = "qor_daemon::repo::manager";


// A repository that writes `content` into its file and then ends with `result`.
class ScriptedRepo final : public Repo {
 public:
  ScriptedRepo(std::string content, ZarvyResult<void> result) : content_(std::move(content)), result_(std::move(result)) {}
  Task<ZarvyResult<void>> fetch(RepoPackageInfo, fs::path local) override {
    ++calls;
    // Looks at the cache path, not at `local`, and before writing, so it tells whether an old
    // package was still in place when this attempt began. With final_path unset it stays false.
    seen_existing_file = fs::exists(final_path);
    // Written even when the scripted result is an error, which is how a failed attempt leaves
    // partial bytes behind.
    write(local, content_);
    // A copy of the member is returned, so one instance can serve several fetches with the same
    // ending.
    co_return result_;
  }
  RepoType get_type() const override { return RepoType::Http; }
  int calls = 0;
  bool seen_existing_file = false;
  fs::path final_path;

 private:
  std::string content_;
  ZarvyResult<void> result_;
};

class RepoManagerTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    cache_ = folder("cache");
    store_ = folder("store");
    manager_ = std::make_unique<RepoManager>(cache_);
  }
  // Returns a copy, because the parsed document dies with this function. The text must contain a
  // `repository` array, even an empty one; without it the dereference has no target.
  toml::array items(const std::string& text) {
    auto doc = vesk_util::TomlHelper::parse(text);
    EXPECT_TRUE(doc.has_value());
    return *(*doc)["repository"].as_array();
  }
  std::string local_item() const { return "[[repository]]\ntype = \"local\"\nlocal_store = \"" + store_.string() + "\"\n"; }
  ZarvyResult<void> load(const std::string& text) {
    // Kept in a local because the manager's load takes the array by reference and reads it while
    // the coroutine runs; block_on returns before it goes out of scope.
    auto arr = items(text);
    return vesk_runtime::block_on(manager_->load(arr));
  }
  ZarvyResult<fs::path> fetch(const std::string& id) { return vesk_runtime::block_on(manager_->fetch_service(id)); }
  ZarvyResult<fs::path> fetch_with(const std::string& id, RepoManager::RepoList list) {
    return vesk_runtime::block_on(manager_->fetch_service_with_repo_list(cache_, id, std::move(list)));
  }
  // Nothing but the named files is left in the cache folder (no temporary files).
  std::vector<std::string> cache_names() const {
    std::vector<std::string> names;
    // The iterator also yields names that begin with a dot, so a hidden temporary file left behind
    // would show up here.
    for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the comparison with a literal list stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path cache_, store_;
  std::unique_ptr<RepoManager> manager_;
};

TEST_F(RepoManagerTest, LoadBuildsOnceAndRebuildsOnAnyChange) {
  ASSERT_TRUE(load(local_item()).has_value());
  auto first = manager_->repos();
  ASSERT_EQ(first.size(), 1u);
  // Drops the first load's records, so that whatever is found below comes from the later loads.
  capture_.sink().clear();
  ASSERT_TRUE(load(local_item()).has_value());
  // Compares pointers: the same object means the list was kept, not rebuilt with equal contents.
  EXPECT_EQ(manager_->repos()[0], first[0]);
  EXPECT_TRUE(capture_.sink().records().empty());

  ASSERT_TRUE(load(local_item() + "[[repository]]\ntype = \"http\"\nurl = \"http://127.0.0.1:1/\"\n").has_value());
  auto second = manager_->repos();
  ASSERT_EQ(second.size(), 2u);
  // The local item's text did not change, yet it gets a new object, as the list is replaced whole.
  // `first` still owns the old one, so its address cannot have been reused.
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(second[1]->get_type(), RepoType::Http);
  EXPECT_EQ(capture_.sink().messages(Level::Warn, kTarget), std::vector<std::string>{"will replace current repo list!"});
}

TEST_F(RepoManagerTest, RefusedItemsLeaveTheCurrentList) {
  ASSERT_TRUE(load(local_item()).has_value());
  // While this factory is in scope, the client of the named_data case comes from it and fails in
  // init(), so that row needs no transport.
  vesk_client::testing::ScopedFolderClientFactory no_transport(folder("named"));
  no_transport.on_create([](vesk_client::testing::FolderNamedCacheClient& c) {
    c.fail_init(vesk_base::ZarvyError(ZarvyErrorCode::NotSupport, "no transport"));
  });
  struct Case {
    std::string text;
    ZarvyErrorCode code;
    std::string msg;
  } cases[] = {
      {"[[repository]]\ntype = \"ftp\"\n", ZarvyErrorCode::UnSupport, "unknown repo type ftp"},
      {"[[repository]]\nurl = \"x\"\n", ZarvyErrorCode::Unknown, "invalid repo config"},
      {"repository = [\"local\"]\n", ZarvyErrorCode::UnSupport, "unsupport repo item format!"},
      {"[[repository]]\ntype = 1\n", ZarvyErrorCode::InvalidFormat, "invalid toml field, except string: 1"},
      {"[[repository]]\ntype = \"http\"\n", ZarvyErrorCode::NotFound, "field not found: url"},
      {"[[repository]]\ntype = \"local\"\nlocal_store = 3\n", ZarvyErrorCode::InvalidFormat,
       "invalid toml field, except string: 3"},
      {"repository = []\n", ZarvyErrorCode::InvalidParam,
       "repository list is empty! at least one [[repository]] is needed"},
      // A named-data client that cannot start fails the load.
      {"[[repository]]\ntype = \"named_data\"\n", ZarvyErrorCode::NotSupport,
       "init named cache client for repo failed! err=err: (NotSupport, no transport, None)"},
  };
  // Holds the repositories themselves. The comparison in the loop is by pointer, so a list rebuilt
  // from equal settings would fail it too.
  auto before = manager_->repos();
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_EQ(r.error().msg(), c.msg) << c.text;
    EXPECT_EQ(manager_->repos(), before) << c.text;
  }
}

// The fixture's manager starts without a list, and nothing is loaded here.
TEST_F(RepoManagerTest, EmptyListFailsAtOnce) {
  auto r = fetch("D");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_EQ(r.error().msg(), "fetch service but repo list is empty! fid=D");
}

TEST_F(RepoManagerTest, LocalRepoLookupOrderAndEndings) {
  ASSERT_TRUE(load(local_item() + "[[repository]]\ntype = \"http\"\nurl = \"http://127.0.0.1:1/\"\n").has_value());
  // The second name of an id with an inner path: found locally, the HTTP repository never asked.
  write(store_ / "D_linux_pkg.zip", "second-name");
  auto a = fetch("D/linux/pkg.zip");
  ASSERT_TRUE(a.has_value()) << a.error().msg();
  // The cache name is flat: each "/" of the id has become "_", so D/linux/pkg.zip needs no
  // subfolders.
  EXPECT_EQ(*a, cache_ / "D_linux_pkg.zip");
  EXPECT_EQ(read(*a), "second-name");
  // The full path is looked at first.
  write(store_ / "D/linux/pkg.zip", "full-path");
  EXPECT_EQ(read(*fetch("D/linux/pkg.zip")), "full-path");
  // The endings in order: bare name, then .zip, .tar, .tar.gz.
  write(store_ / "E.tar.gz", "targz");
  // From here on the files are added from the least to the most preferred ending. Each new one
  // must win over those already there; in the opposite order the later files would never be seen.
  // The same id is fetched each time, so an existing cache file does not answer for the store.
  EXPECT_EQ(read(*fetch("E")), "targz");
  write(store_ / "E.tar", "tar");
  EXPECT_EQ(read(*fetch("E")), "tar");
  write(store_ / "E.zip", "zip");
  EXPECT_EQ(read(*fetch("E")), "zip");
  write(store_ / "E", "bare");
  EXPECT_EQ(read(*fetch("E")), "bare");
  // Six fetches leave two files: the cache name follows the id, not the ending found, so E.tar.gz
  // also arrived as E.
  EXPECT_EQ(cache_names(), (std::vector<std::string>{"D_linux_pkg.zip", "E"}));
}

TEST_F(RepoManagerTest, LocalRepoRefusesNamesOutsideItsStore) {
  // Gives the ids a real file to aim at: "../secret" with the .zip ending names a secret.zip.
  write(dir_ / "secret.zip", "secret");
  LocalRepo repo(store_.string());
  for (const char* id : {"../secret", "D/../../secret", "..", "x/.."}) {
    auto r = vesk_runtime::block_on(repo.fetch(RepoPackageInfo(id), cache_ / "out"));
    ASSERT_FALSE(r.has_value()) << id;
    // InvalidParam, not NotFound: the name is refused for its form. Even "x/..", which climbs no
    // higher than the store, is turned down.
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam) << id;
  }
  // A leading "/" or an empty fid stays below the store.
  write(store_ / "a", "inside");
  auto inside = vesk_runtime::block_on(repo.fetch(RepoPackageInfo("/a"), cache_ / "out"));
  ASSERT_TRUE(inside.has_value()) << inside.error().msg();
  // Joining an absolute path with std::filesystem's "/" would drop the store and name /a at the
  // root; the content shows that the store's own file was copied.
  EXPECT_EQ(read(cache_ / "out"), "inside");
}

TEST_F(RepoManagerTest, LocalRepoFailures) {
  LocalRepo repo(store_.string());
  auto missing = vesk_runtime::block_on(repo.fetch(RepoPackageInfo("Q"), cache_ / "out"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "local package not found! info=" + RepoPackageInfo("Q").debug_string() +
                                       ", local_store=" + store_.string());
  // A folder with the package's name is found by the lookup, and only the copy fails, hence
  // IoError where a missing name gives NotFound.
  fs::create_directories(store_ / "F");
  auto folder = vesk_runtime::block_on(repo.fetch(RepoPackageInfo("F"), cache_ / "out"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code(), ZarvyErrorCode::IoError);
  EXPECT_TRUE(folder.error().msg().starts_with("copy file to target failed! from=" + (store_ / "F").string() + ", to="))
      << folder.error().msg();
}

TEST_F(RepoManagerTest, EachAttemptStartsCleanAndOnlyWholePackagesArriveInTheCache) {
  write(cache_ / "P", "stale from an earlier run");
  auto failing = std::make_shared<ScriptedRepo>("partial", ZarvyError(ZarvyErrorCode::IoError, "cut"));
  auto good = std::make_shared<ScriptedRepo>("whole", ZarvyResult<void>{});
  // Both look at the final cache path, so each can report whether the stale P was visible to it.
  failing->final_path = good->final_path = cache_ / "P";
  auto r = fetch_with("P", {failing, good});
  ASSERT_TRUE(r.has_value()) << r.error().msg();
  // The stale file is gone before the first attempt, and the failed attempt's "partial" never
  // reached the final name before the second.
  EXPECT_FALSE(failing->seen_existing_file);
  EXPECT_FALSE(good->seen_existing_file);
  EXPECT_EQ(read(cache_ / "P"), "whole");
  EXPECT_EQ(cache_names(), std::vector<std::string>{"P"});

  // All failing: the last error, unchanged; no partial file passes for the package.
  auto other = std::make_shared<ScriptedRepo>("partial", ZarvyError(ZarvyErrorCode::NotFound, "not here"));
  auto all = fetch_with("P", {failing, other});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(all.error().msg(), "not here");
  // The "whole" package of the first fetch is gone as well: a fetch that fails leaves no older
  // copy under the name.
  EXPECT_TRUE(cache_names().empty());
}

TEST_F(RepoManagerTest, AStuckRepositoryIsBoundedAndTheNextAsked) {
  class Stuck final : public Repo {
   public:
    Task<ZarvyResult<void>> fetch(RepoPackageInfo, fs::path local) override {
      write(local, "half");
      // Far beyond the 100 ms bound below. The repository would report success if it ever
      // finished, so only the bound can make this attempt fail.
      co_await vesk_runtime::sleep(std::chrono::hours(1));
      co_return ZarvyResult<void>{};
    }
    RepoType get_type() const override { return RepoType::NamedData; }
  };
  // A manager of its own, since the fixture's has the default bound of 7200 s.
  RepoManager manager(cache_, RepoSettings{.fetch_timeout = std::chrono::milliseconds(100), .named_data = {}});
  auto good = std::make_shared<ScriptedRepo>("whole", ZarvyResult<void>{});
  auto r = vesk_runtime::block_on(manager.fetch_service_with_repo_list(cache_, "P", {std::make_shared<Stuck>(), good}));
  ASSERT_TRUE(r.has_value()) << r.error().msg();
  EXPECT_EQ(read(cache_ / "P"), "whole");
  bool timed_out = false;
  // Accepts a match among several error records. The record must name the repository and carry the
  // Timeout error inside its text, which ties the failure to the bound and not to the repository's
  // own result.
  for (const auto& m : capture_.sink().messages(Level::Error, kTarget))
    timed_out |= m.starts_with("fetch from repo error: repo=NamedData, info=") &&
                 m.find("err: (Timeout, fetch from repo timeout: repo=NamedData") != std::string::npos;
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace qor_daemon
