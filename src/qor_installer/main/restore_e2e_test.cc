// The built qor-installer in bind mode on a temporary root, driven with curl: remote restores
// from archives served by python3's http.server (and a slow double), their status, refusals
// and abort, a kill -9 mid-restore followed by a restart, and HTTPS against a test CA.
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor_daemon/testing/file_test.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_backup/testing/http_double.h"
#include "vesk_backup/testing/restore_fixture.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/util/process_util.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using qor_daemon::testing::read;
using vesk_base::testing::eventually;

// What one curl run gave: status stays 0 when curl printed no code, and is also 0 when it printed
// 000 because no HTTP answer came.
struct Answer {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration took{};
};

// Wraps s in single quotes for the shell that popen runs. Inside them only the quote itself is
// special, so each one closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'. JSON bodies and the literal ${filename} in a URL therefore reach curl unexpanded.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A test fills srv_, starts a server and then the installer, and talks to it through curl() and
// poll(). start_installer() has to come before any curl(), since it sets api_; start_http_server()
// has to come before http_url(), since it sets the port.
class RestoreE2eTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "root";
    srv_ = dir_ / "srv";
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    // Both children are killed and reaped before the base class tears down, so neither still works
    // in the directory by then. The optional is empty when a test never started the process or has
    // already reset it.
    for (auto* c : {&installer_, &http_}) {
      if (*c) {
        (void)(*c)->kill();
        (void)(*c)->wait();
        c->reset();
      }
    }
    TempDirTest::TearDown();
  }

  // python3's http.server on a free port of 127.0.0.1, serving srv_. It answers HTTP/1.1, which
  // the HTTP client requires (its default HTTP/1.0 answers are refused as an unsupported version).
  void start_http_server() {
    fs::path out = dir_ / "http.out";
    // Port 0 lets the kernel pick a free port, which the server then prints.
    const std::string script =
        "import functools, http.server as h, sys\n"
        "h.SimpleHTTPRequestHandler.protocol_version = 'HTTP/1.1'\n"
        "handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "h.test(HandlerClass=handler, port=0, bind='127.0.0.1')\n";
    // With -u the line naming the port reaches the output file at once instead of waiting in
    // Python's buffer, where the loop below would not see it.
    auto c = vesk_util::spawn_process({.program = "python3",
                                       .args = {"-u", "-c", script, srv_.string()},
                                       .output_file = out,
                                       .search_path = true});
    ASSERT_TRUE(c.has_value());
    http_.emplace(std::move(*c));
    // The match points into the text it was found in, so the text outlives the wait.
    std::string text;
    std::smatch m;
    ASSERT_TRUE(eventually([&] {
      text = read(out);
      return std::regex_search(text, m, std::regex("port ([0-9]+)"));
    }));
    http_port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }

  // The installer in bind mode; its bind service's address from the printed bind code.
  void start_installer(std::vector<std::string> env = {}) {
    // Each start writes to a file of its own, bind0.out, then bind1.out. With one shared name, a
    // restart could match the address printed by the run before it.
    fs::path out = dir_ / ("bind" + std::to_string(starts_++) + ".out");
    // Temporary files, the init directory, the os-release file and the chain address all point
    // into the test's own directory or at its chain double, so the host's are not used. These
    // follow the entries the caller passed in.
    for (std::string e : {"TMPDIR=" + (dir_ / "tmp").string(), "QOR_INSTALLER_INIT_DIR=" + (dir_ / "init.d").string(),
                          "QOR_INSTALLER_OS_RELEASE=" + (dir_ / "os-release").string(), "VESK_META_URL=" + chain_.url()}) {
      env.push_back(e);
    }
    auto c = vesk_util::spawn_process(
        {.program = QOR_INSTALLER_EXE,
         .args = {"--bind", "--root", root_.string(), "--strict-host", "127.0.0.1", "--port", "0"},
         .output_file = out,
         .env = env});
    ASSERT_TRUE(c.has_value());
    installer_.emplace(std::move(*c));
    std::string text;  // what the match points into
    std::smatch m;
    ASSERT_TRUE(eventually([&] {
      text = read(out);
      return std::regex_search(text, m, std::regex("\"ip\": \\[\"([0-9.]+:[0-9]+)\""));
    })) << read(out);
    api_ = "http://" + m[1].str();
  }

  // Runs one request to its end and times the whole curl process. The response body goes to a
  // file, so that standard output carries the status code alone and can be parsed as a number.
  Answer curl(const std::string& method, const std::string& path, const std::string& body = {}) {
    fs::path got = dir_ / "curl.body";
    std::string cmd = "curl -s -o " + quoted(got.string()) + " -w '%{http_code}' -X " + method;
    if (!body.empty()) cmd += " -H 'content-type: application/json' --data-binary " + quoted(body);
    cmd += " " + quoted(api_ + path);
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) code += buf;
    if (p) ::pclose(p);
    Answer a;
    a.took = std::chrono::steady_clock::now() - t0;
    a.status = code.empty() ? 0 : std::stoi(code);
    a.body = read(got);
    // Removed so that a later answer without a body cannot pick up this one's text.
    fs::remove(got);
    return a;
  }

  // Polls the task until Complete; the phases seen in order, and the last status.
  std::vector<std::string> poll(const std::string& id, nlohmann::json* last, uint64_t* max_download = nullptr) {
    // Polling can miss a short phase, so the list may have gaps, and callers must check order
    // rather than completeness. Repeats in a row collapse: Init, Init, Download is returned as
    // Init, Download.
    std::vector<std::string> seen;
    uint64_t prev = 0;
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The task is asked
    // for every 2 ms for up to 120 seconds; an answer other than 200 counts as not yet and leaves
    // *last alone. Complete says only that the task ended, so callers still have to look at the
    // result for Ok or Err.
    EXPECT_TRUE(eventually(
        [&] {
          Answer a = curl("GET", "/restore/" + id);
          if (a.status != 200) return false;
          auto j = nlohmann::json::parse(a.body);
          std::string phase = j["phase"];
          if (seen.empty() || seen.back() != phase) seen.push_back(phase);
          // The progress may still be null early in the phase, and a null cannot be read as a
          // number.
          if (phase == "Download" && !j["download_progress"].is_null()) {
            uint64_t c = j["download_progress"]["completed"];
            EXPECT_GE(c, prev);  // progress only grows
            prev = c;
          }
          *last = j;
          return phase == "Complete";
        },
        std::chrono::seconds(120), std::chrono::milliseconds(2)));
    if (max_download) *max_download = prev;
    return seen;
  }
  // The task's scratch folder. Tests look here for the partial archive and for the cleanup
  // afterwards.
  fs::path work(const std::string& id) const { return root_ / "tmp" / "restore" / id; }

  vesk_meta_lib::testing::ChainDouble chain_;
  fs::path root_, srv_;
  // Engaged from a start function until TearDown or the test itself resets it.
  std::optional<vesk_util::ChildProcess> installer_, http_;
  uint16_t http_port_ = 0;
  std::string api_;
  int starts_ = 0;
};

// The object form of a restore request, always into isolate i1 and without a password, which is
// why the checks look below data/i1 and data/chunk-cache/i1.
std::string body_of(const std::string& id, const std::string& url) {
  return nlohmann::json{{"id", id}, {"remote_archive", url}, {"isolate", "i1"}, {"password", nullptr}}.dump();
}

TEST_F(RestoreE2eTest, ZipsAndAFolderRestoreThroughTheBindApi) {
  auto a = vesk_backup::testing::make_restore_archive(srv_, 6, 8, 200'000);
  ASSERT_FALSE(a.fixture.folder.empty());
  // The same folder is packed by three tools, so that one fixture serves to compare the outcome of
  // every form.
  for (auto tool : {"zip", "bsdtar", "zip64"}) {
    ASSERT_TRUE(vesk_backup::testing::zip_archive_folder(a.fixture.folder, srv_ / (std::string(tool) + ".zip"), tool));
  }
  start_http_server();
  start_installer();

  // The route table's refusals, before any task exists.
  Answer missing = curl("GET", "/restore/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"4","msg":"backup task not exists! task=x"})");
  // The id names a folder below tmp/restore, so anything but a single ordinary component has to be
  // refused. Had "a/b" been accepted, a folder "a" would appear there, which the check after the
  // loop rules out.
  for (std::string id : {"", ".", "..", "a/b"}) {
    Answer r = curl("POST", "/restore", body_of(id, http_url("/zip.zip")));
    EXPECT_EQ(r.status, 400) << id << ": " << r.body;
  }
  EXPECT_EQ(curl("GET", "/restore/tasks").body, "[]");
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "restore" / "a"));

  for (std::string form : {"zip", "bsdtar", "zip64", "folder"}) {
    const std::string id = "t-" + form;
    // The folder form passes a pattern with a literal ${filename} in place of the address of one
    // file.
    const std::string url = form == "folder" ? http_url("/a/${filename}") : http_url("/" + form + ".zip");
    // The array form once: id, vesk_root, isolate, password, remote_archive.
    const std::string body = form == "bsdtar" ? nlohmann::json{id, nullptr, "i1", nullptr, url}.dump() : body_of(id, url);
    Answer started = curl("POST", "/restore", body);
    ASSERT_EQ(started.status, 200) << form << ": " << started.body;
    EXPECT_EQ(started.body, "");
    nlohmann::json last;
    uint64_t downloaded = 0;
    auto seen = poll(id, &last, &downloaded);
    std::vector<std::string> order = {"Init", "Download", "Unpack", "Restore", "Complete"};
    // Index 2 is Unpack: a folder of plain files has no archive to unpack.
    if (form == "folder") order.erase(order.begin() + 2);
    // Checks that seen is a subsequence of order, as polling may skip phases. Init, Restore,
    // Complete moves at through 0, 3, 4 and passes; Restore followed by Download runs from 3 to 5,
    // the size of order, and fails.
    size_t at = 0;
    for (const auto& p : seen) {
      while (at < order.size() && order[at] != p) ++at;
      EXPECT_LT(at, order.size()) << form << ": phase out of order " << p;
    }
    EXPECT_EQ(seen.back(), "Complete");
    EXPECT_EQ(last["result"].dump(), R"({"Ok":null})") << form << ": " << last.dump();
    EXPECT_EQ(vesk_backup::testing::stored_difference(a, root_, "i1"), "") << form;
    // Waited for, because the task may report Complete shortly before its scratch folder is gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(work(id)); })) << form;

    // A finished task still holds the only slot until it is deleted, so even a request under
    // another id is refused, and the message names the task in the way.
    Answer second = curl("POST", "/restore", body_of("other", url));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"code":"5","msg":"restore task already exists: [\")" + id + R"(\"]"})");
    EXPECT_EQ(curl("GET", "/restore/tasks").body, "[\"" + id + "\"]");
    Answer deleted = curl("DELETE", "/restore/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "null");
    // The DELETE is expected to answer only after five seconds or more, which makes this loop slow
    // by design.
    EXPECT_GE(deleted.took, std::chrono::seconds(5));
    // The restored data and its chunk cache both go, so the next form has to bring everything back
    // itself instead of passing on what this one left.
    fs::remove_all(root_ / "data" / "i1");
    fs::remove_all(root_ / "data" / "chunk-cache" / "i1");
  }
}

TEST_F(RestoreE2eTest, KilledMidRestoreThenRestartedRestoresToTheEnd) {
  auto a = vesk_backup::testing::make_restore_archive(srv_, 3, 4, 100'000);
  ASSERT_FALSE(a.fixture.folder.empty());
  ASSERT_TRUE(vesk_backup::testing::zip_archive_folder(a.fixture.folder, srv_ / "a.zip", "zip"));
  std::string zip = read(srv_ / "a.zip");
  vesk_backup::testing::HttpDouble slow([&](const std::string& t) {
    auto r = vesk_backup::testing::HttpDouble::ok(t == "/a.zip" ? zip : "");
    r.slow = true;
    // Holding the reply at half its bytes keeps the download open long enough for the kill to land
    // in the middle of it.
    r.slow_after = r.bytes.size() / 2;
    return r;
  });
  start_installer();
  ASSERT_EQ(curl("POST", "/restore", body_of("t1", slow.url("/a.zip"))).status, 200);
  // A non-empty archive proves that the download is under way. The existence test must come first,
  // since file_size throws for a missing file.
  ASSERT_TRUE(eventually([&] { return fs::exists(work("t1") / "archive") && fs::file_size(work("t1") / "archive") > 0; }));
  // SIGKILL cannot be caught, so the installer gets no chance to clean up and its scratch folder
  // stays for the next run.
  ASSERT_TRUE(installer_->kill(SIGKILL));
  (void)installer_->wait();
  installer_.reset();
  slow.release();
  EXPECT_TRUE(fs::exists(work("t1")));  // what the killed run left

  start_http_server();
  start_installer();
  // The new process clears the leftovers without being asked and does not resume the task: the
  // list is empty, and the same id can be used again.
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("t1")); }));
  EXPECT_EQ(curl("GET", "/restore/tasks").body, "[]");
  ASSERT_EQ(curl("POST", "/restore", body_of("t1", http_url("/a.zip"))).status, 200);
  nlohmann::json last;
  poll("t1", &last);
  EXPECT_EQ(last["result"].dump(), R"({"Ok":null})") << last.dump();
  EXPECT_EQ(vesk_backup::testing::stored_difference(a, root_, "i1"), "");
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("t1")); }));
}

// A root on a small disk of its own: an archive announced larger than its free space is
// refused before a byte is written, with the sizes in the task's error, and nothing stays.
TEST_F(RestoreE2eTest, ARemoteArchiveBeyondTheFreeSpaceIsRefused) {
  fs::create_directories(root_);
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=32m") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Runs on every way out of the test, a failed ASSERT included. That is before TearDown kills the
  // installer, so the mount may still be busy, and MNT_DETACH lets the unmount succeed anyway.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{root_};
  // Announces 2^40 = 1099511627776 bytes while the double carries only 1 MiB of zeros, which would
  // fit on the 32 MiB disk. A refusal can therefore come only from the announced length.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(1ull << 40) + "\r\n\r\n";
  vesk_backup::testing::HttpDouble zeros([&](const std::string&) {
    vesk_backup::testing::HttpDouble::Reply r{head + std::string(1 << 20, '\0')};
    r.slow = true;
    r.slow_after = r.bytes.size();
    return r;
  });
  start_installer();
  ASSERT_EQ(curl("POST", "/restore", body_of("t1", zeros.url("/a.zip"))).status, 200);
  nlohmann::json last;
  poll("t1", &last);
  // On a result without an error, the lookups on this non-const JSON yield null instead of
  // throwing, so msg is empty and the expectations below fail with the dump.
  const std::string msg = last["result"]["Err"]["msg"].is_string() ? last["result"]["Err"]["msg"].get<std::string>() : "";
  EXPECT_THAT(msg, ::testing::HasSubstr("not enough disk space for the remote archive!")) << last.dump();
  EXPECT_THAT(msg, ::testing::HasSubstr("size=" + std::to_string(1ull << 40) + " bytes")) << last.dump();
  EXPECT_THAT(msg, ::testing::HasSubstr("free=")) << last.dump();
  EXPECT_FALSE(fs::exists(work("t1") / "archive"));
  EXPECT_EQ(curl("DELETE", "/restore/t1").body, "null");
  EXPECT_TRUE(eventually([&] { return !fs::exists(work("t1")); }));
  zeros.release();
  (void)installer_->kill();
  (void)installer_->wait();
  // Stopped here rather than in TearDown, so that the installer is gone before the disk under its
  // root is unmounted.
  installer_.reset();
}

// The product trusts the system's roots; OpenSSL's SSL_CERT_FILE points it at a test CA.
TEST_F(RestoreE2eTest, HttpsRestoresOnlyFromACertificateOfATrustedRoot) {
  auto a = vesk_backup::testing::make_restore_archive(srv_, 2, 2, 10'000);
  ASSERT_FALSE(a.fixture.folder.empty());
  ASSERT_TRUE(vesk_backup::testing::zip_archive_folder(a.fixture.folder, srv_ / "a.zip", "zip"));
  fs::path certs = dir_ / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(vesk_backup::testing::make_test_certs(certs, "localhost", "other.example"));
  // Both servers offer the same files and differ only in their certificate, so a different outcome
  // can come only from the TLS check.
  vesk_async_h1::testing::Nginx good(srv_.string(), (certs / "localhost.pem").string(), (certs / "localhost.key").string());
  vesk_async_h1::testing::Nginx self(srv_.string(), (certs / "self.pem").string(), (certs / "self.key").string());
  ASSERT_TRUE(good.ok() && self.ok());
  start_installer({"SSL_CERT_FILE=" + (certs / "ca.pem").string()});

  // The untrusted server goes first, while nothing is stored yet; after a good restore the missing
  // chunk cache below would prove nothing.
  const std::string self_url = "https://localhost:" + std::to_string(self.tls_port()) + "/a.zip";
  ASSERT_EQ(curl("POST", "/restore", body_of("t1", self_url)).status, 200);
  nlohmann::json last;
  poll("t1", &last);
  EXPECT_EQ(last["result"]["Err"]["code"], "40") << last.dump();
  EXPECT_FALSE(fs::exists(root_ / "data" / "chunk-cache" / "i1"));
  // Frees the single task slot, without which the request for t2 would get a 409.
  EXPECT_EQ(curl("DELETE", "/restore/t1").body, "null");

  const std::string good_url = "https://localhost:" + std::to_string(good.tls_port()) + "/a.zip";
  ASSERT_EQ(curl("POST", "/restore", body_of("t2", good_url)).status, 200);
  poll("t2", &last);
  EXPECT_EQ(last["result"].dump(), R"({"Ok":null})") << last.dump();
  EXPECT_EQ(vesk_backup::testing::stored_difference(a, root_, "i1"), "");
}

}  // namespace
}  // namespace qor_installer
