/*
 * Tests the way of a remote archive from its URL text to unpacked files: composing URLs, recording
 * progress, downloading one file, downloading a folder through its index, and unzipping. An HTTP
 * double plays the server with replies chosen by each test, and the files land in a temporary
 * folder. Progress and abort handles are passed by value but share their state between copies,
 * which is how a test sees what a download did. The tests for a full disk mount a small tmpfs and
 * are skipped where that fails.
 */
#include <sys/mount.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_backup/archive_download/def.h"
#include "vesk_backup/archive_download/file_downloader.h"
#include "vesk_backup/archive_download/folder_downloader.h"
#include "vesk_backup/archive_download/unzip.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_backup/testing/http_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"

namespace vesk_backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpDouble;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;

// A file that cannot be opened reads as an empty string, so an empty result alone does not show
// that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the function returns; an existing file is replaced.
  std::ofstream(p, std::ios::binary) << s;
}

TEST(RemoteArchiveUrl, LocationsAndTheUrlsOfTheirFiles) {
  struct Case {
    const char* text;
    RemoteArchiveInfo::Kind kind;
    const char* base;
    std::optional<std::string> query;
    std::optional<std::string> file;
    const char* url;  // parse_url with `file`
  };
  using K = RemoteArchiveInfo::Kind;
  const Case cases[] = {
      {"http://h/a.zip", K::ZipFile, "http://h/a.zip", std::nullopt, std::nullopt, "http://h/a.zip"},
      {"http://h/a/${filename}?t=1", K::Folder, "http://h/a/", "t=1", "index", "http://h/a/index?t=1"},
      {"http://h/a/${filename}?t=1", K::Folder, "http://h/a/", "t=1", "data/o0.zip", "http://h/a/data/o0.zip?t=1"},
      {"http://h/a///${filename}", K::Folder, "http://h/a///", std::nullopt, "index", "http://h/a/index"},
      {"http://h/a.zip?", K::ZipFile, "http://h/a.zip", "", std::nullopt, "http://h/a.zip?"},
      // A marker in the query does not count; the query passes as it is.
      {"http://h/a.zip?f=${filename}", K::ZipFile, "http://h/a.zip", "f=${filename}", std::nullopt,
       "http://h/a.zip?f=${filename}"},
      {"http://h/${filename}x${filename}/", K::Folder, "http://h/x/", std::nullopt, "index", "http://h/x/index"},
      // What a query may not hold is encoded; a name that would end the path is too.
      {"http://h/${filename}?a=b c", K::Folder, "http://h/", "a=b c", "p#1.zip", "http://h/p%231.zip?a=b%20c"},
  };
  for (const Case& c : cases) {
    RemoteArchiveInfo info = RemoteArchiveInfo::parse(c.text);
    EXPECT_EQ(info.kind, c.kind) << c.text;
    EXPECT_EQ(info.url.base_url, c.base) << c.text;
    EXPECT_EQ(info.url.query, c.query) << c.text;
    EXPECT_FALSE(info.url.file_name) << c.text;
    // Parsing leaves the file name unset, even for a folder; the caller fills it in for each file
    // it wants.
    info.url.file_name = c.file;
    auto url = info.url.parse_url();
    ASSERT_TRUE(url) << c.text << ": " << url.error().msg();
    EXPECT_EQ(url->to_string(), c.url) << c.text;
  }
  // The text has no scheme. Parsing still accepts it, the error comes from parse_url, and its
  // message quotes the base without the query.
  auto bad = RemoteArchiveInfo::parse("h/a.zip?t=1").url.parse_url();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_THAT(bad.error().msg(), StartsWith("invalid remote archive url format! h/a.zip, "));
  // Logged forms keep the query's names, never its values.
  EXPECT_EQ(RemoteArchiveInfo::parse("http://h/${filename}?sig=abc&t").url.log_text(), "http://h/?sig&t");
  for (auto [text, allowed] : std::vector<std::pair<const char*, bool>>{
           {"http://h/a", true}, {"HTTPS://h/a", true}, {"h/a", true}, {"file:///etc/passwd", false}, {"ftp://h/a", false}}) {
    EXPECT_EQ(remote_archive_scheme_allowed(text), allowed) << text;
  }
}

TEST(ArchiveProgress, TotalsCompletedAndJson) {
  ArchiveProgressHolder p;
  EXPECT_EQ(p.get_progress().encode_json().dump(), R"({"total":0,"completed":0,"result":null,"current":null})");
  p.begin_file("f", 0);
  EXPECT_EQ(p.get_progress().total, 0u);
  // No overall total has been set, so the length of the current file, 100, is expected to become
  // the overall total too.
  p.reset_current_file_total(100);
  EXPECT_EQ(p.get_progress().total, 100u);
  // The numbers are increments, not positions: 10 + 20 + 30 gives the 60 completed below.
  for (uint64_t n : {10, 20, 30}) p.update_current_file_progress(n);
  EXPECT_EQ(p.get_progress().encode_json().dump(),
            R"({"total":100,"completed":60,"result":null,"current":{"file":"f","total":100,"completed":60,"result":null}})");
  p.finish_current_file();
  EXPECT_EQ(p.get_progress().encode_json().dump(), R"({"total":100,"completed":60,"result":null,"current":null})");
  // With an overall total of 500 in place, the file's own length of 7 must change the current
  // record and leave the 500 alone.
  p.reset_total(500);
  p.begin_file("g", 9);
  p.reset_current_file_total(7);
  EXPECT_EQ(p.get_progress().total, 500u);
  EXPECT_EQ(p.get_progress().current->total, 7u);

  TaskAbortHandler a;
  EXPECT_TRUE(a.check_aborted());
  // Aborting the copy must be visible through the first handler, and a second abort must change
  // nothing.
  TaskAbortHandler copy = a;
  copy.abort();
  copy.abort();
  auto e = a.check_aborted();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::Aborted);
  EXPECT_EQ(e.error().msg(), "task already been aborted!");
}

class DownloadTest : public vesk_util::TempDirTest {
 protected:
  // The holder comes by value, yet callers read the outcome from their own, so this relies on
  // copies sharing one record. A URL that does not parse returns its error before any download
  // starts.
  ZarvyResult<void> fetch(const std::string& url_text, const fs::path& file, ArchiveProgressHolder p = {}) {
    auto url = vesk_async_h1::Url::parse(url_text);
    if (!url) return url.error();
    return block_on(ArchiveFileDownloader(*url, file).download(p));
  }
};

TEST_F(DownloadTest, AnswersThatFail) {
  struct Case {
    const char* name;
    HttpDouble::Reply reply;
    ZarvyErrorCode code;
    const char* text;
    // Whether the local file exists after the failure, which tells if the reply was refused before
    // or after the file was opened.
    bool file_made;
  };
  // The first four replies are refused for their status or for lacking a Content-Length, so no
  // file is made; the 302 also shows that redirects are not followed. The last one announces 100
  // bytes and sends 9, so it fails when the file already exists.
  const Case cases[] = {
      {"404", HttpDouble::ok("gone", 404), ZarvyErrorCode::Failed, ", status=404", false},
      {"302", HttpDouble::ok("", 302, "Location: /b\r\n"), ZarvyErrorCode::Failed, ", status=302", false},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, ZarvyErrorCode::InvalidFormat,
       "get content-length header from remote archive response but not found! url=", false},
      {"until close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"}, ZarvyErrorCode::InvalidFormat,
       "get content-length header", false},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}, ZarvyErrorCode::ConnectionAborted,
       "read data from remote failed! url=", true},
  };
  for (const Case& c : cases) {
    HttpDouble srv([&](const std::string&) { return c.reply; });
    fs::path file = dir_ / c.name / "archive";
    ArchiveProgressHolder p;
    auto r = fetch(srv.url("/a.zip?sig=secret"), file, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_THAT(r.error().msg(), HasSubstr(c.text)) << c.name;
    // The query may carry a signature, so its value must not reach an error message.
    EXPECT_THAT(r.error().msg(), ::testing::Not(HasSubstr("secret"))) << c.name;
    EXPECT_EQ(fs::exists(file), c.file_made) << c.name;
    EXPECT_FALSE(p.get_progress().current) << c.name;  // the file ends in the record, also on failure
  }
  uint16_t closed_port;
  {
    // The double holds a port and gives it up at the end of the block, which leaves a port number
    // where a connection should be refused.
    HttpDouble gone([](const std::string&) { return HttpDouble::ok(""); });
    closed_port = gone.port();
  }
  auto r = fetch("http://127.0.0.1:" + std::to_string(closed_port) + "/a", dir_ / "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::ConnectFailed);
}

TEST_F(DownloadTest, AFileIsWrittenToItsAnnouncedLengthAndNoFurther) {
  HttpDouble srv([](const std::string& t) {
    if (t == "/empty") return HttpDouble::ok("");
    // Five bytes are announced and more follow: the file must end at "hello", and the progress
    // must count 5, not the surplus.
    return HttpDouble::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA BYTES"};
  });
  // Neither parent folder exists yet, so the download has to create the chain itself.
  fs::path file = dir_ / "new" / "chain" / "archive";
  ArchiveProgressHolder p;
  ASSERT_TRUE(fetch(srv.url("/a"), file, p));
  EXPECT_EQ(read_text(file), "hello");
  EXPECT_EQ(p.get_progress().encode_json().dump(), R"({"total":5,"completed":5,"result":null,"current":null})");
  // An existing file is truncated; an empty body leaves an empty file and a total of 0.
  write_text(dir_ / "old", "previous content");
  ArchiveProgressHolder q;
  ASSERT_TRUE(fetch(srv.url("/empty"), dir_ / "old", q));
  EXPECT_EQ(read_text(dir_ / "old"), "");
  EXPECT_EQ(q.get_progress().total, 0u);
}

// A small file system of its own as the work folder, so that space runs out for real.
class DownloadOnSmallDiskTest : public DownloadTest {
 protected:
  static constexpr uint64_t kMiB = 1 << 20;
  void SetUp() override {
    DownloadTest::SetUp();
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    // GTEST_SKIP returns from SetUp at this point, so mounted_ stays false and TearDown does not
    // try to unmount.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mounted_ = true;
  }
  void TearDown() override {
    // Goes before the base's TearDown, so that the base finds a plain folder and not a mount
    // point. MNT_DETACH takes the mount out of the tree at once, even while a file on it is still
    // open.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    DownloadTest::TearDown();
  }
  // The names of the files on the small disk.
  std::vector<std::string> files_on_disk() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(disk_)) {
      // Folders are left out, so an empty work folder that a refused download leaves behind does
      // not count as a file.
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(DownloadOnSmallDiskTest, AnnouncedLengthsBeyondTheFreeSpaceAreRefusedBeforeWriting) {
  // 1 TiB is far beyond the disk, 16 MiB is its whole size and must be refused as well, and 8 MiB
  // is half of it and must fit.
  const std::pair<uint64_t, bool> cases[] = {{1ull << 40, false}, {16 * kMiB, false}, {8 * kMiB, true}};
  for (const auto& [len, fits] : cases) {
    SCOPED_TRACE(len);
    // Zeros stream for as long as the client reads.
    HttpDouble srv([len = len](const std::string&) {
      HttpDouble::Reply r{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n"};
      // The body holds at most 8 MiB, which is complete for the length that fits. For the larger
      // lengths the refusal must come from the header: a client that began to read would run out
      // of data and report a different error.
      r.bytes.append(std::min<uint64_t>(len, 8 * kMiB), '\0');
      return r;
    });
    auto r = fetch(srv.url("/a.zip"), disk_ / "work" / "archive");
    if (fits) {
      ASSERT_TRUE(r) << r.error().msg();
      EXPECT_EQ(fs::file_size(disk_ / "work" / "archive"), len);
      fs::remove(disk_ / "work" / "archive");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_THAT(r.error().msg(), HasSubstr("not enough disk space for the remote archive!"));
    EXPECT_THAT(r.error().msg(), HasSubstr("size=" + std::to_string(len) + " bytes"));
    EXPECT_THAT(r.error().msg(), HasSubstr("free="));
    EXPECT_TRUE(files_on_disk().empty());
  }
}

TEST_F(DownloadOnSmallDiskTest, ADiskThatFillsWhileWritingStopsTheDownloadAndFreesItsPart) {
  // 12 MiB announced: 1 MiB at once, then a trickle while something else takes 10 MiB.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(12 * kMiB) + "\r\n\r\n";
  HttpDouble srv([&](const std::string&) {
    HttpDouble::Reply r{head + std::string(12 * kMiB, 'x')};
    r.slow = true;
    // The count starts at the first byte of the reply, so the head's size is added to let a full 1
    // MiB of the body through before the trickle.
    r.slow_after = head.size() + kMiB;
    return r;
  });
  const fs::path file = disk_ / "work" / "archive";
  // Written by the download thread and read only after join, so it needs no lock.
  std::optional<ZarvyResult<void>> got;
  std::thread t([&] { got = fetch(srv.url("/a.zip"), file); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The file may not exist yet while the thread is starting; the error_code overload then yields 0
  // instead of throwing.
  auto size = [&] {
    std::error_code ec;
    const uint64_t n = fs::file_size(file, ec);
    return ec ? 0 : n;
  };
  // Waits until the first 1 MiB is on disk, which proves that the check of free space before
  // writing has passed: 12 MiB fit into the empty 16. The deadline keeps a download that fails
  // early from blocking the test forever.
  while (size() < kMiB && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // With 1 MiB downloaded and 10 MiB taken here, about 5 MiB stay free for the 11 MiB still to
  // come, so the disk must fill partway.
  write_text(disk_ / "other", std::string(10 * kMiB, 'o'));
  t.join();
  srv.release();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_THAT(got->error().msg(), HasSubstr("size=" + std::to_string(12 * kMiB) + " bytes"));
  // The partial archive must be gone, and the file that took the space must be untouched.
  EXPECT_EQ(files_on_disk(), std::vector<std::string>{"other"});
}

class FolderDownloadTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    archive_.folder = dir_ / "srv" / "a";
    // The data folder is left at the fixture's default, which the tests below expect to be "data".
    archive_.device = testing::device_id(1);
    archive_.object_packs = {{"o0.zip", "zipfile", {testing::object_entry(testing::object_id(1), "one")}},
                             {"o1.zip", "zipfile", {testing::object_entry(testing::object_id(2), "two")}}};
    archive_.chunk_packs = {{"c0.zip", "zipfile", {testing::chunk_entry("chunk")}}};
    ASSERT_TRUE(testing::write_archive(archive_));
  }
  // Changes the first object pack's name in the served index and nothing else: the pack on the
  // server keeps its old name, so the listed name is the one thing the client can object to.
  void rename_pack(const std::string& name) {
    auto j = nlohmann::json::parse(read_text(archive_.folder / "index"));
    j["object_files"][0]["name"] = name;
    write_text(archive_.folder / "index", j.dump());
  }
  testing::FixtureArchive archive_;
};

TEST_F(FolderDownloadTest, IndexThenEveryPackBelowTheDataFolderWithTheQuery) {
  HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
  auto info = RemoteArchiveInfo::parse(srv.url("/a/${filename}?t=1"));
  ArchiveProgressHolder p;
  fs::path local = dir_ / "local";
  auto r = block_on(ArchiveFolderDownloader(info.url, local).download(p));
  ASSERT_TRUE(r) << r.error().msg();
  // The order matters: the index has to come first because it names the packs, then the object
  // packs follow in listed order, and the chunk packs come last. Every request carries the query.
  EXPECT_EQ(srv.targets(), (std::vector<std::string>{"/a/index?t=1", "/a/data/o0.zip?t=1", "/a/data/o1.zip?t=1",
                                                      "/a/data/c0.zip?t=1"}));
  uint64_t packs = 0;
  for (auto name : {"o0.zip", "o1.zip", "c0.zip"}) {
    EXPECT_EQ(read_text(local / "data" / name), read_text(archive_.folder / "data" / name));
    packs += fs::file_size(local / "data" / name);
  }
  auto got = p.get_progress();
  // The total covers the packs alone, while the completed count also includes the bytes of the
  // index, so a finished folder download ends above its total by the size of the index.
  EXPECT_EQ(got.total, packs);
  EXPECT_EQ(got.completed, packs + fs::file_size(local / "index"));
  EXPECT_FALSE(got.current);
}

TEST_F(FolderDownloadTest, PackNamesThatLeaveTheFolderAreNotFetched) {
  for (std::string name : {"../escape.zip", "/etc/x", "a/b.zip", ".."}) {
    rename_pack(name);
    // A new server for each name starts with an empty list of requests, so the check below sees
    // this round only.
    HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
    auto info = RemoteArchiveInfo::parse(srv.url("/a/${filename}"));
    auto r = block_on(ArchiveFolderDownloader(info.url, dir_ / "l").download({}));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData) << name;
    // The name must be refused before a request is made for it; the index is the only thing asked
    // for.
    EXPECT_EQ(srv.targets(), std::vector<std::string>{"/a/index"}) << name;
  }
}

TEST_F(FolderDownloadTest, AMissingPackEndsTheDownloadWithWhatCameBefore) {
  // This is the second object pack, so three requests are expected: the index, o0.zip, and o1.zip
  // with its 404. What was fetched before the failure stays on disk.
  fs::remove(archive_.folder / "data" / "o1.zip");
  HttpDouble srv(HttpDouble::serve_dir((dir_ / "srv").string()));
  auto info = RemoteArchiveInfo::parse(srv.url("/a/${filename}"));
  auto r = block_on(ArchiveFolderDownloader(info.url, dir_ / "l").download({}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg(), HasSubstr("status=404"));
  EXPECT_TRUE(fs::exists(dir_ / "l" / "index"));
  EXPECT_TRUE(fs::exists(dir_ / "l" / "data" / "o0.zip"));
  EXPECT_EQ(srv.targets().size(), 3u);  // no chunk pack asked for
}

class UnzipTest : public vesk_util::TempDirTest {
 protected:
  // The ZIP is placed in the same folder it is unpacked into, so an entry named like it would
  // collide with it. Each call replaces the previous archive.
  fs::path zip(const std::vector<vesk_util::testing::TestZipEntry>& entries, bool zip64 = false) {
    auto bytes = vesk_util::testing::make_test_zip(entries, {.zip64 = zip64});
    fs::path p = dir_ / "work" / "archive";
    write_text(p, std::string(bytes.begin(), bytes.end()));
    return p;
  }
  ZarvyResult<void> unzip(const fs::path& archive, ArchiveProgressHolder p = {}, TaskAbortHandler a = {}) {
    return block_on(ArchiveUnzip(archive, dir_ / "work").unzip(p, a));
  }
};

TEST_F(UnzipTest, NamesStayInsideAndEveryFileEndsAtItsCompressedSize) {
  std::string big(300'000, 'z');
  // Varies every seventh byte, so that a block written twice or at a wrong offset is likely to
  // show in the comparison, which a run of one letter would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 13);
  // Leading ".." parts and a leading slash are dropped, so "../../x" lands at x and "/abs/y" at
  // abs/y. A backslash separates folders like a slash, and a trailing slash makes a folder.
  fs::path a = zip({{.name = "../../x", .data = "climbed", .method = 0},
                    {.name = "/abs/y", .data = "rooted"},
                    {.name = "d/", .data = ""},
                    {.name = "sub\\f", .data = big},
                    {.name = "empty", .data = ""},
                    {.name = "twice", .data = "first"},
                    {.name = "twice", .data = "2nd"}});
  ArchiveProgressHolder p;
  ASSERT_TRUE(unzip(a, p));
  fs::path w = dir_ / "work";
  EXPECT_EQ(read_text(w / "x"), "climbed");
  EXPECT_EQ(read_text(w / "abs" / "y"), "rooted");
  EXPECT_TRUE(fs::is_directory(w / "d"));
  EXPECT_EQ(read_text(w / "sub" / "f"), big);
  // An entry without data that is not a folder leaves no file behind.
  EXPECT_FALSE(fs::exists(w / "empty"));
  // Of two entries with the same name the later one wins, and nothing of the longer first text may
  // remain after "2nd".
  EXPECT_EQ(read_text(w / "twice"), "2nd");
  // Opened again to add up the compressed sizes independently; entries without data are left out
  // of the sum.
  auto z = *vesk_util::ZipArchive::open_file(a);
  uint64_t compressed = 0;
  for (const auto& e : z.entries())
    if (e.uncompressed_size > 0) compressed += e.compressed_size;
  auto got = p.get_progress();
  // The total is the size of the whole ZIP, but the completed count covers compressed data only.
  // Headers and the central directory are never counted, so a finished unzip stays below its
  // total.
  EXPECT_EQ(got.total, fs::file_size(a));
  EXPECT_EQ(got.completed, compressed);
  EXPECT_FALSE(got.current);
}

TEST_F(UnzipTest, FaultsAndAbort) {
  // The stored CRC does not belong to the text "damaged", so the error appears while the entry is
  // being read and must name it.
  auto bad_crc = zip({{.name = "ok", .data = "fine"}, {.name = "bad.txt", .data = "damaged", .crc = 1234}});
  auto r = unzip(bad_crc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::IoError);
  EXPECT_THAT(r.error().msg(), StartsWith("read data from archive failed! file=bad.txt, "));

  // An entry that would overwrite the ZIP being read.
  r = unzip(zip({{.name = "./archive", .data = "overwrite"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);

  // Nothing is left of this name once its parent parts are dropped, so there is no file to create.
  r = unzip(zip({{.name = "../..", .data = "nowhere"}}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg(), StartsWith("create local archive file failed! dir="));

  // Declared sizes beyond the disk's free space (inside the reader's own limit) are refused
  // before a byte is written.
  const uint64_t declared = uint64_t{250} << 30;
  // 250 GiB must exceed the free space for the refusal to happen, so on a larger disk this part is
  // passed over.
  if (fs::space(dir_).available < declared) {
    // The size does not fit the 32-bit field of a plain ZIP entry, hence the ZIP64 form. The small
    // entry stands first: its absence afterwards shows that the declared sizes are checked before
    // any entry is written.
    r = unzip(zip({{.name = "first", .data = "x"}, {.name = "huge", .data = "y", .method = 0, .declared_size = declared}}, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit) << r.error().msg();
    EXPECT_FALSE(fs::exists(dir_ / "work" / "first"));
  }

  write_text(dir_ / "work" / "archive", "not a zip at all");
  r = unzip(dir_ / "work" / "archive");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_THAT(r.error().msg(), StartsWith("open archive file failed! file="));

  TaskAbortHandler abort;
  // Aborted before the start, so the unzip must stop before it writes even the first entry.
  abort.abort();
  ArchiveProgressHolder p;
  r = unzip(zip({{.name = "never", .data = "x"}}), p, abort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Aborted);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "never"));
}

}  // namespace
}  // namespace vesk_backup
