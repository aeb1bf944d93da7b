/*
 * Runs the remote restore manager from end to end against local HTTP and HTTPS servers. A test
 * builds an archive in a served folder, starts a task by URL, polls its status and then looks at
 * the result, the stored data and the work folder. The fixture gives each test its own device
 * root, and the helpers turn polled statuses into a list of phases that can be checked for order.
 * Successful restores, failures, refused parameters, left-over folders, aborts in several phases
 * and certificate checks are covered.
 */
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_backup/remote_restore/manager.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_backup/testing/http_double.h"
#include "vesk_backup/testing/restore_fixture.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpDouble;
using vesk_base::ZarvyErrorCode;
using vesk_base::testing::eventually;
using vesk_runtime::block_on;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Archive = testing::RestoreArchive;

// The check in here is EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a
// function that returns a value.
Archive make_archive(const fs::path& serve, size_t n_objects, size_t n_chunks, size_t chunk_len,
                     std::optional<std::string> password = std::nullopt) {
  Archive a = testing::make_restore_archive(serve, n_objects, n_chunks, chunk_len, std::move(password));
  EXPECT_FALSE(a.fixture.folder.empty());
  return a;
}

// A fatal failure in here ends this helper but not the test that called it.
void zip_folder(const fs::path& folder, const fs::path& out, const std::string& tool) {
  ASSERT_TRUE(testing::zip_archive_folder(folder, out, tool)) << tool;
}

class RemoteRestoreTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_ / "tmp");
  }
  // The wait on abort is cut to 100 ms by default so that the tests stay quick; the test that
  // measures the wait passes its own value.
  RemoteRestoreSettings settings(std::chrono::milliseconds abort_wait = std::chrono::milliseconds(100)) {
    RemoteRestoreSettings s;
    s.temp_dir = root_ / "tmp";
    s.device_root = root_;
    s.abort_wait = abort_wait;
    // The local copy lets the lambda own the path, so a manager or task that keeps the settings
    // doesn't depend on the fixture object.
    fs::path root = root_;
    s.tracker = [root](const std::string& isolate) -> ZarvyResult<std::unique_ptr<vesk_util::TrackerCache>> {
      VESK_TRY(auto t, vesk_tracker_cache::SqliteDBDataCache::open(root, isolate, {}));
      return std::unique_ptr<vesk_util::TrackerCache>(std::move(t));
    };
    return s;
  }
  RemoteRestoreParams params(std::string id, std::string url, std::optional<std::string> password = std::nullopt) {
    RemoteRestoreParams p;
    p.id = std::move(id);
    p.remote_archive = std::move(url);
    // expect_stored and expect_chunks_whole look under "i1" too, so the three have to change
    // together.
    p.isolate = "i1";
    p.password = std::move(password);
    return p;
  }
  // Polls until Complete; gives the phases seen, in order, without repeats.
  std::vector<std::string> phases_until_complete(RemoteRestoreManager& m, const std::string& id, nlohmann::json* last) {
    // Polling runs about every millisecond, so a phase that is over sooner can be missed. Callers
    // may therefore check the order of what was seen, but not that every phase was seen.
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
          auto s = m.get_task_status(id);
          // A task that isn't listed counts as not done yet, so an unknown id ends in the time-out
          // and a failed expectation, not in a crash.
          if (!s) return false;
          auto j = nlohmann::json::parse(s->to_json());
          std::string phase = j["phase"];
          if (seen.empty() || seen.back() != phase) seen.push_back(phase);
          *last = j;
          return phase == "Complete";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1)));
    // After a time-out this still returns, and `last` holds the latest status that was read.
    return seen;
  }
  void expect_stored(const Archive& a) { EXPECT_EQ(testing::stored_difference(a, root_, "i1"), ""); }
  // Every store file that exists holds the bytes of its id.
  void expect_chunks_whole(const Archive& a) { EXPECT_EQ(testing::stored_difference(a, root_, "i1", true), ""); }
  fs::path work(const std::string& id) { return root_ / "tmp" / "restore" / id; }

  fs::path root_;
};

// Phases in order, each at most once: Init, Download, (Unpack), Restore, Complete.
void expect_in_order(const std::vector<std::string>& seen, bool unpack) {
  // Missed phases are skipped over: Init, Restore, Complete matches at 0, 3 and 4 with the unpack
  // included. A step back, such as Download after Unpack, runs off the end of the list and fails.
  // A match leaves `at` in place, so it is phases_until_complete that drops neighbouring repeats.
  std::vector<std::string> order = {"Init", "Download", "Unpack", "Restore", "Complete"};
  if (!unpack) order.erase(order.begin() + 2);
  size_t at = 0;
  for (const auto& p : seen) {
    while (at < order.size() && order[at] != p) ++at;
    ASSERT_LT(at, order.size()) << "phase out of order: " << p;
  }
}

TEST_F(RemoteRestoreTest, OneZipOrAFolderRestoresToTheEnd) {
  Archive a = make_archive(dir_ / "srv", 5, 6, 40'000);
  // The first three forms are one ZIP file each, built in different ways; "folder" leaves the
  // archive as separate files and so has no Unpack phase.
  for (const std::string form : {"zip", "bsdtar", "zip64", "folder"}) {
    if (form != "folder") zip_folder(a.fixture.folder, dir_ / "srv" / (form + ".zip"), form);
    HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
    StandardRemoteRestoreManager m(settings());
    // The folder form puts ${filename} in the URL, where the name of each wanted file goes, and a
    // query follows it.
    std::string url = form == "folder" ? srv.url("/a/${filename}?t=1") : srv.url("/" + form + ".zip");
    ASSERT_TRUE(m.start_remote_restore(params(form, url)));
    EXPECT_EQ(m.get_tasks(), std::vector<std::string>{form});
    nlohmann::json last;
    auto seen = phases_until_complete(m, form, &last);
    expect_in_order(seen, form != "folder");
    EXPECT_EQ(last["result"].dump(), R"({"Ok":null})") << form << ": " << last.dump();
    // The status carries the field of its current phase, so the download's progress is gone once
    // the run is complete.
    EXPECT_TRUE(last["download_progress"].is_null());
    // Complete can be visible before the work folder is gone, so the removal is polled for.
    EXPECT_TRUE(eventually([&] { return !fs::exists(work(form)); })) << form;
    expect_stored(a);
    // Without this the next form would find the chunks of the previous one, and expect_stored
    // could pass with nothing newly stored.
    fs::remove_all(root_ / "data");
  }
}

TEST_F(RemoteRestoreTest, FailuresEndCompleteWithTheirErrorAndNoWorkFolder) {
  Archive a = make_archive(dir_ / "srv", 2, 2, 1000, "pw");
  zip_folder(a.fixture.folder, dir_ / "srv" / "a.zip", "zip");
  std::string zip = read_text(dir_ / "srv" / "a.zip");
  std::string damaged = zip;
  // One byte changes but the size does not, so this case can't fail as a short download would.
  damaged[damaged.size() / 2] ^= 0x55;
  HttpDouble srv([&](const std::string& t) -> HttpDouble::Reply {
    if (t == "/302") return HttpDouble::ok("", 302, "Location: /a.zip\r\n");
    if (t == "/nolen") return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + zip};
    // The header promises the whole file but 100 bytes follow, so the body ends too early.
    if (t == "/short") return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip.size()) + "\r\n\r\n" + zip.substr(0, 100)};
    if (t == "/damaged.zip") return HttpDouble::ok(damaged);
    if (t == "/a.zip") return HttpDouble::ok(zip);
    return HttpDouble::serve_dir((dir_ / "srv").string())(t);
  });
  // A copy whose pack lost one byte's worth of truth, then the original loses a pack.
  fs::copy(a.fixture.folder, dir_ / "srv" / "b", fs::copy_options::recursive);
  {
    std::string pack = read_text(dir_ / "srv" / "b" / "data" / "o0.zip");
    pack[pack.size() / 3] ^= 0x01;
    // The temporary stream closes at the end of the statement, so the changed pack is on disk
    // before any request can read it.
    std::ofstream(dir_ / "srv" / "b" / "data" / "o0.zip", std::ios::binary) << pack;
  }
  // This comes after both the copy and the ZIP were made, so only the case that reads /a/ file by
  // file misses c1.zip.
  fs::remove(a.fixture.folder / "data" / "c1.zip");
  struct Case {
    const char* id;
    std::string url;
    std::optional<std::string> password;
    // Unknown stands for "don't compare": the case then asks only for an error whose code is a
    // string and whose message contains the text.
    ZarvyErrorCode code;
    // An empty text is found in every message, so it asks nothing.
    const char* text;
  };
  const Case cases[] = {
      {"noscheme", "127.0.0.1/a.zip", "pw", ZarvyErrorCode::InvalidFormat, "invalid remote archive url format! "},
      {"404", srv.url("/none.zip"), "pw", ZarvyErrorCode::Failed, ", status=404"},
      {"302", srv.url("/302"), "pw", ZarvyErrorCode::Failed, ", status=302"},
      {"nolen", srv.url("/nolen"), "pw", ZarvyErrorCode::InvalidFormat, "content-length"},
      {"short", srv.url("/short"), "pw", ZarvyErrorCode::ConnectionAborted, "read data from remote failed!"},
      {"nopack", srv.url("/a/${filename}"), "pw", ZarvyErrorCode::Failed, "c1.zip, status=404"},
      {"password", srv.url("/a.zip"), "wrong", ZarvyErrorCode::Unmatch, ""},
      {"damaged", srv.url("/damaged.zip"), "pw", ZarvyErrorCode::Unknown, ""},
      {"damagedpack", srv.url("/b/${filename}"), "pw", ZarvyErrorCode::Unknown, "o0.zip"},
  };
  // One manager serves all cases and finished tasks stay listed, so the ids in the table must
  // differ.
  StandardRemoteRestoreManager m(settings());
  for (const Case& c : cases) {
    ASSERT_TRUE(m.start_remote_restore(params(c.id, c.url, c.password))) << c.id;
    nlohmann::json last;
    auto seen = phases_until_complete(m, c.id, &last);
    ASSERT_TRUE(last["result"].contains("Err")) << c.id << ": " << last.dump();
    const auto& err = last["result"]["Err"];
    ASSERT_TRUE(err["code"].is_string()) << c.id;
    if (c.code != ZarvyErrorCode::Unknown) {
      // The expected code goes through the same JSON encoding as the reported one, so the test
      // compares encoded forms and holds no code numbers here.
      EXPECT_EQ(err["code"].get<std::string>(), vesk_base::ZarvyError(c.code, "").encode_json()["code"].get<std::string>())
          << c.id << ": " << err.dump();
    }
    EXPECT_THAT(err["msg"].get<std::string>(), HasSubstr(c.text)) << c.id;
    // The URL is rejected before the download begins, so the run goes to Complete without that
    // phase.
    if (std::string(c.id) == "noscheme") {
      EXPECT_THAT(seen, ::testing::Not(::testing::Contains("Download")));
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(work(c.id)); })) << c.id;
  }
  // Nothing was stored by a run that failed before its restore.
  EXPECT_FALSE(fs::exists(root_ / "data" / "chunk-cache" / "i1" / "x"));
}

TEST_F(RemoteRestoreTest, TheManagersListAndRefusals) {
  StandardRemoteRestoreManager m(settings());
  EXPECT_TRUE(m.get_tasks().empty());
  auto missing = m.get_task_status("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "backup task not exists! task=x");
  EXPECT_EQ(block_on(m.abort_task("x")).error().msg(), "backup task not exists! task=x");

  struct Bad {
    RemoteRestoreParams p;
    const char* text;
  };
  // Starts from parameters that pass and spoils one field, so a refusal can only come from that
  // field.
  auto with = [&](auto f) {
    RemoteRestoreParams p = params("ok", "http://127.0.0.1:1/a.zip");
    f(p);
    return p;
  };
  // The explicit length 3 keeps the NUL and the "b" in the id; without it the string would end at
  // "a", which is a valid id. The root "/" is above the device's root, and the path through ".."
  // resolves to a folder beside it.
  const Bad bad[] = {
      {with([](auto& p) { p.id = ""; }), "invalid restore task id"},
      {with([](auto& p) { p.id = "."; }), "invalid restore task id"},
      {with([](auto& p) { p.id = ".."; }), "invalid restore task id"},
      {with([](auto& p) { p.id = "a/b"; }), "invalid restore task id"},
      {with([](auto& p) { p.id = std::string("a\0b", 3); }), "invalid restore task id"},
      {with([](auto& p) { p.isolate = "../x"; }), "invalid restore isolate"},
      {with([](auto& p) { p.isolate = "/abs"; }), "invalid restore isolate"},
      {with([&](auto& p) { p.vesk_root = "/"; }), "invalid restore root"},
      {with([&](auto& p) { p.vesk_root = (root_ / ".." / "other").string(); }), "invalid restore root"},
      {with([](auto& p) { p.remote_archive = "file:///etc/passwd"; }), "only http and https"},
  };
  for (const Bad& b : bad) {
    auto r = m.start_remote_restore(b.p);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
    EXPECT_THAT(r.error().msg(), HasSubstr(b.text));
  }
  // A refused start must leave no trace, neither a listed task nor a work folder.
  EXPECT_TRUE(m.get_tasks().empty());
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "restore"));

  RemoteRestoreParams inside = params("A", "http://127.0.0.1:1/a.zip");
  // The folder "sub" was not created: a restore root may be missing as long as its path lies below
  // the device's root.
  inside.vesk_root = (root_ / "sub").string();
  ASSERT_TRUE(m.start_remote_restore(inside));
  ASSERT_TRUE(m.start_remote_restore(params("B", "http://127.0.0.1:1/a.zip")));
  ASSERT_TRUE(m.start_remote_restore(params("C", "http://127.0.0.1:1/a.zip")));
  auto again = m.start_remote_restore(params("B", "http://127.0.0.1:1/a.zip"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ZarvyErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "remote restore task already exists! task=B");
  ASSERT_TRUE(block_on(m.abort_task("A")));
  // A was first of three, so C, the last, took its place and B stayed where it was.
  EXPECT_EQ(m.get_tasks(), (std::vector<std::string>{"C", "B"}));
  // A finished task stays listed until aborted; then its id is free again.
  ASSERT_TRUE(eventually([&] { return m.get_task_status("B")->phase == RemoteRestoreTaskPhase::Complete; }));
  // B has completed but is still listed, so its id is refused until the abort below removes it.
  EXPECT_FALSE(m.start_remote_restore(params("B", "http://127.0.0.1:1/a.zip")));
  ASSERT_TRUE(block_on(m.abort_task("B")));
  EXPECT_TRUE(m.start_remote_restore(params("B", "http://127.0.0.1:1/a.zip")));
}

TEST_F(RemoteRestoreTest, StaleWorkFoldersGoWhenTheManagerStarts) {
  // The folder holds a subfolder and a file, so the removal has to be recursive. It must exist
  // before the manager does, since the constructor does the cleaning.
  fs::create_directories(work("old") / "data");
  std::ofstream(work("old") / "archive") << "left by a killed process";
  StandardRemoteRestoreManager m(settings());
  EXPECT_FALSE(fs::exists(work("old")));
}

TEST_F(RemoteRestoreTest, AbortDuringTheDownloadWaitsThenLeavesNothing) {
  Archive a = make_archive(dir_ / "srv", 1, 1, 1000);
  zip_folder(a.fixture.folder, dir_ / "srv" / "a.zip", "zip");
  std::string zip = read_text(dir_ / "srv" / "a.zip");
  // The reply turns slow after half of its bytes, which keeps the run inside the download while
  // the abort comes.
  HttpDouble srv([&](const std::string&) {
    auto r = HttpDouble::ok(zip);
    r.slow = true;
    r.slow_after = r.bytes.size() / 2;
    return r;
  });
  StandardRemoteRestoreManager m(settings(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(m.start_remote_restore(params("t1", srv.url("/a.zip"))));
  // Waiting for bytes in the file makes sure that the abort hits a transfer under way. The
  // existence test comes first because file_size throws when the file is missing.
  ASSERT_TRUE(eventually([&] {
    auto s = m.get_task_status("t1");
    return s && s->phase == RemoteRestoreTaskPhase::Download && fs::exists(work("t1") / "archive") &&
           fs::file_size(work("t1") / "archive") > 0;
  }));
  // The probe task is listed but not started, so the later look at the list shows that the abort
  // removed t1 alone.
  RemoteRestoreTask task = [&] {
    // The status stays reachable through a copy after the task leaves the list.
    return *m.create_remote_restore_task(params("probe", "http://127.0.0.1:1/x"));
  }();
  (void)task;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on(m.abort_task("t1")));
  // The run is stuck in the slow reply, so the abort has to use up its full wait of 5000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(m.get_tasks(), std::vector<std::string>{"probe"});
  EXPECT_FALSE(fs::exists(work("t1")));
  // A run that was still writing could bring the folder back, so the test looks again after a
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(work("t1")));
  srv.release();
}

TEST_F(RemoteRestoreTest, AbortDuringTheUnpackOrTheRestoreKeepsWhatWasStored) {
  // Stored packs big enough that the unpack and the restore each last a while.
  Archive a = make_archive(dir_ / "srv", 3, 400, 256 * 1024);
  zip_folder(a.fixture.folder, dir_ / "srv" / "a.zip", "zip");
  HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
  for (auto target : {RemoteRestoreTaskPhase::Unpack, RemoteRestoreTaskPhase::Restore}) {
    // A new manager for each round starts with an empty list, so "t1" can be used again. The data
    // stored in the first round stays.
    StandardRemoteRestoreManager m(settings());
    ASSERT_TRUE(m.start_remote_restore(params("t1", srv.url("/a.zip"))));
    bool caught = eventually(
        [&] {
          auto s = m.get_task_status("t1");
          // The comparison relies on the phases being declared in the order they run. A later
          // phase also ends the polling, so that a missed one does not hang the test.
          return !s || s->phase >= target;
        },
        std::chrono::seconds(240), std::chrono::milliseconds(1));
    ASSERT_TRUE(caught) << to_string(target);
    auto phase = m.get_task_status("t1")->phase;
    // If this fails, the run was over before the abort and the archive is too small for the test
    // to show anything.
    EXPECT_NE(phase, RemoteRestoreTaskPhase::Complete);
    ASSERT_TRUE(block_on(m.abort_task("t1")));
    EXPECT_FALSE(fs::exists(work("t1"))) << to_string(phase);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(work("t1"))) << to_string(phase);
    // An abort may leave part of the chunks stored, so files that are absent are accepted, but one
    // that exists must be whole.
    expect_chunks_whole(a);
  }
}

TEST_F(RemoteRestoreTest, AnAbortBeforeTheStartStopsTheRun) {
  Archive a = make_archive(dir_ / "srv", 1, 1, 100);
  HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
  StandardRemoteRestoreManager m(settings());
  // Creating the task without starting it gives the test a handle to abort before any run exists.
  auto task = *m.create_remote_restore_task(params("t1", srv.url("/a/${filename}")));
  // The abort comes first, whole: the run, started after it, must not go on.
  ASSERT_TRUE(block_on(task.abort()));
  ASSERT_TRUE(task.start(params("t1", srv.url("/a/${filename}"))));
  // The stopped run doesn't report Complete, so there is nothing to poll for and the test waits a
  // fixed time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(work("t1")));
  EXPECT_NE(task.status().phase(), RemoteRestoreTaskPhase::Complete);
  EXPECT_FALSE(fs::exists(root_ / "data" / "chunk-cache"));
}

TEST_F(RemoteRestoreTest, HttpsChecksTheServersCertificateAndName) {
  Archive a = make_archive(dir_ / "srv", 2, 2, 5000);
  zip_folder(a.fixture.folder, dir_ / "srv" / "a.zip", "zip");
  fs::path certs = dir_ / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(testing::make_test_certs(certs, "localhost", "other.example"));
  struct Case {
    const char* name;
    const char* cert;  // the server's
    bool plain;        // https to the plain-HTTP port
    bool ok;
  };
  // Each failing case differs from "good" in one thing: the certificate in use, the name it was
  // made for, or the port that answers.
  const Case cases[] = {
      {"good", "localhost", false, true},
      {"self-signed", "self", false, false},
      {"wrong name", "other.example", false, false},
      {"plain answer", "localhost", true, false},
  };
  for (const Case& c : cases) {
    vesk_async_h1::testing::Nginx nginx((dir_ / "srv").string(), (certs / (std::string(c.cert) + ".pem")).string(),
                                        (certs / (std::string(c.cert) + ".key")).string());
    ASSERT_TRUE(nginx.ok()) << c.name;
    RemoteRestoreSettings s = settings();
    // The test's own CA has to be named here, as the system's list of trusted authorities can't
    // know it.
    s.ca_file = (certs / "ca.pem").string();
    StandardRemoteRestoreManager m(s);
    uint16_t port = c.plain ? nginx.port() : nginx.tls_port();
    // The host is written as "localhost" and not as an address, because the certificate's name is
    // checked against the host in the URL.
    ASSERT_TRUE(m.start_remote_restore(params("t", "https://localhost:" + std::to_string(port) + "/a.zip")));
    nlohmann::json last;
    phases_until_complete(m, "t", &last);
    if (c.ok) {
      EXPECT_EQ(last["result"].dump(), R"({"Ok":null})") << c.name << ": " << last.dump();
      expect_stored(a);
    } else {
      ASSERT_TRUE(last["result"].contains("Err")) << c.name;
      EXPECT_EQ(last["result"]["Err"]["code"], "40") << c.name << ": " << last.dump();  // ConnectFailed
      // The failure comes while connecting, so nothing can have been stored.
      EXPECT_FALSE(fs::exists(root_ / "data" / "chunk-cache")) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(work("t")); }));
    // The first case stores chunks; left in place, they would break the next case's check that
    // none exist.
    fs::remove_all(root_ / "data");
  }
}

}  // namespace
}  // namespace vesk_backup
