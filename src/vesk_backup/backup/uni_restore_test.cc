/*
 * Builds small archives on disk, restores them and compares the stores, key files, tracker rows
 * and reported status with what went in. Some tests run the manager or the task in this process;
 * others start the restore tool as a child, so that it can be killed with SIGKILL and run again
 * over the same root. The helpers at the top make the archives and work out where a chunk or
 * object must land, without asking the code under test. Snapshots of a whole root show that a
 * repeated or failed run changed nothing.
 */
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_backup/backup/restore.h"
#include "vesk_backup/restore/local.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_backup/testing/restore_fixture.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/app_status.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/util/process_util.h"
#include "vesk_util/zip/zip_archive.h"

namespace vesk_backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FixtureArchive;
using testing::FixtureEntry;
using vesk_base::Bytes;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, so a comparison with
// expected, non-empty content fails on it instead of needing a separate check for existence.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the low eight bits of one generator value per byte. The same generator state gives the
// same bytes, so an archive built from a fixed seed has the same chunks in each run.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A ZIP made by a tool we did not write, from the files given.
std::string foreign_zip(const fs::path& work, const std::string& tool, const std::map<std::string, std::string>& files) {
  // The source folder carries the tool's name, so the files of a python ZIP and a bsdtar ZIP made
  // in the same work folder do not mix.
  fs::path src = work / ("src-" + tool);
  fs::create_directories(src);
  for (auto& [name, data] : files) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name, std::ios::binary) << data;
  }
  fs::path out = work / (tool + ".zip");
  // Both tools run inside the source folder, so entry names are relative to it. The python script
  // writes folders as entries of their own as well as files, and bsdtar is given "." as its root,
  // which gives the restore two differently made archives to unpack.
  std::string cmd = tool == "bsdtar"
                        ? "cd '" + src.string() + "' && bsdtar --format zip -cf '" + out.string() + "' ."
                        : "cd '" + src.string() + "' && python3 -c \"import zipfile,os,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                          "for r,d,f in os.walk('.'):\n  for x in d: z.write(os.path.join(r,x))\n  for x in f: z.write(os.path.join(r,x))\nz.close()\" '" +
                              out.string() + "'";
  // A tool that is not installed fails the test here, with the command in the message.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_text(out);
}

// What a test needs to check a restore: the archive description, which can be edited and written
// again, and the plain content that was packed.
struct Built {
  FixtureArchive archive;
  // The id and the raw encoded bytes, which the object's store file must equal.
  std::vector<std::pair<vesk_base::ObjectId, std::string>> objects;
  // The plain chunks come first, at the indices below n_chunks, and the key-data chunks follow.
  // Tests split the list at that index, since only the plain ones end up in the chunk store.
  std::vector<std::string> chunks;  // every chunk of the packs, key data included
};

// An archive of `n_objects` objects and `n_chunks` chunks in two packs each, with a "File" key
// data entry and two "Dir" entries (zipfile and bsdtar).
Built build_archive(const fs::path& work, std::optional<std::string> password, size_t n_objects, size_t n_chunks,
                    size_t chunk_len, bool with_key_data = true) {
  std::mt19937 rng(7);
  Built b;
  b.archive.folder = work / "archive";
  b.archive.device = testing::device_id(3);
  b.archive.password = password;
  b.archive.object_packs = {{"o0.zip", "zipfile", {}}, {"o1.zip", "zipfile", {}}};
  b.archive.chunk_packs = {{"c0.zip", "zipfile", {}}, {"c1.zip", "zipfile", {}}};
  for (size_t i = 0; i < n_objects; ++i) {
    auto o = testing::decodable_object(static_cast<uint32_t>(i + 1));
    // Objects alternate between the two packs: of six, those at i = 0, 2 and 4 go to o0.zip and
    // those at 1, 3 and 5 to o1.zip, so a restore has to read both.
    b.archive.object_packs[i % 2].entries.push_back(testing::object_entry(o.first, o.second));
    b.objects.push_back(o);
  }
  // Lengths grow by one per chunk, so a chunk_len of 3000 gives five chunks of 3000 to 3004 bytes
  // and no two share a size.
  for (size_t i = 0; i < n_chunks; ++i) b.chunks.push_back(random_bytes(rng, chunk_len + i));
  nlohmann::json meta = testing::uni_meta(n_objects, n_chunks);
  if (with_key_data) {
    std::string file = "device private key\n";
    std::string dir_py = foreign_zip(work, "python", {{"a/x.txt", "ax"}, {"b.txt", "bee"}});
    std::string dir_tar = foreign_zip(work, "bsdtar", {{"c/y.txt", "cy"}});
    // Adds the content as a chunk and points a metadata entry at it through the same id, so the
    // key stage can find the chunk by the id text alone.
    auto add_key = [&](const std::string& path, const char* type, const std::string& data) {
      FixtureEntry e = testing::chunk_entry(data);
      b.chunks.push_back(data);
      meta["key_data"].push_back(
          {{"local_path", path}, {"data_type", type}, {"chunk_id", vesk_base::ChunkId(e.id.as_array()).to_string()}});
    };
    add_key("etc/desc/device.sec", "File", file);
    add_key("etc/py", "Dir", dir_py);
    add_key("etc/tar", "Dir", dir_tar);
  }
  // Runs after the key data was added, because those chunks must be packed too. Five plain chunks
  // and three key chunks make eight, four in each pack.
  for (size_t i = 0; i < b.chunks.size(); ++i) b.archive.chunk_packs[i % 2].entries.push_back(testing::chunk_entry(b.chunks[i]));
  // Kept in the description as well as written out, so a test can change the metadata and write
  // the archive a second time.
  b.archive.meta = meta;
  EXPECT_TRUE(testing::write_archive(b.archive));
  return b;
}

// Works out a chunk's place from its content: the last two characters of the id text name the
// first folder, the two before them the second, and the rest is the file name. An id text ending
// in "wxyz" lands in yz/wx, in a file whose name lacks those four characters.
fs::path chunk_file(const fs::path& dir, const std::string& data) {
  auto id = *vesk_base::ChunkId::calculate_sync(vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  std::string t = id.to_string();
  return dir / t.substr(t.size() - 2) / t.substr(t.size() - 4, 2) / t.substr(0, t.size() - 4);
}
// Uses the same two folder levels as chunks, but the file keeps the whole id text as its name.
fs::path object_file(const fs::path& dir, const vesk_base::ObjectId& id) {
  std::string t = id.to_string();
  return dir / t.substr(t.size() - 2) / t.substr(t.size() - 4, 2) / t;
}

// Every regular file below `dir` whose name marks it as temporary or partial.
std::vector<fs::path> hidden_files(const fs::path& dir) {
  // A folder that does not exist gives an empty list, so an empty answer alone does not show that
  // anything was restored there.
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().front() == '.') out.push_back(e.path());
  return out;
}

class UniRestoreTest : public vesk_util::TempDirTest {
 protected:
  // Makes a factory that opens the tracker database below the test's own root instead of the
  // process-wide default. The root is captured by value, because the factory outlives this call
  // inside the manager or task.
  TrackerFactory tracker_at(fs::path root) {
    return [root](const std::string& isolate) -> ZarvyResult<std::unique_ptr<vesk_util::TrackerCache>> {
      VESK_TRY(auto t, vesk_tracker_cache::SqliteDBDataCache::open(root, isolate, {}));
      return std::unique_ptr<vesk_util::TrackerCache>(std::move(t));
    };
  }
};

// Takes one status from new to failed. The dumped text is compared rather than single values, so
// the order of the keys is checked along with their content.
TEST(RestoreStatusTest, JsonOfANewAFailedAndACountedStatus) {
  RestoreStatusManager s;
  EXPECT_EQ(s.status().encode_json().dump(),
            R"({"phase":"Init","phase_last_update_time":0,"stat":{"objects":{"count":0,"bytes":0},"chunks":{"count":0,"bytes":0},)"
            R"("files":{"count":0,"bytes":0}},"complete":{"objects":{"count":0,"bytes":0},"chunks":{"count":0,"bytes":0},)"
            R"("files":{"count":0,"bytes":0}},"result":null})");
  ObjectArchiveMeta meta;
  meta.object.meta.data.objects = {5, 50};
  meta.key_data.push_back({"a", KeyDataType::File, vesk_base::ChunkId(vesk_base::hash_data(std::string(100, 'a')), 100)});
  meta.key_data.push_back({"b", KeyDataType::Dir, vesk_base::ChunkId(vesk_base::hash_data(std::string(28, 'b')), 28)});
  // Two key entries of 100 and 28 bytes must show as files count 2 and bytes 128, while the object
  // totals come straight from the metadata.
  s.init_stat(meta);
  s.on_object();
  s.on_key_data();
  EXPECT_EQ(s.update_phase(RestoreTaskPhase::LoadAndVerify), RestoreTaskPhase::Init);
  const uint64_t first = s.status().phase_last_update_time;
  EXPECT_GT(first, 0u);
  // Stores an error as the outcome, which must appear below "Err" with its code written as a
  // string.
  s.on_complete(vesk_base::ZarvyError(ZarvyErrorCode::NotFound, "gone"));
  auto j = s.status().encode_json();
  EXPECT_EQ(j["stat"]["files"].dump(), R"({"count":2,"bytes":128})");
  EXPECT_EQ(j["stat"]["objects"].dump(), R"({"count":5,"bytes":50})");
  EXPECT_EQ(j["complete"].dump(),
            R"({"objects":{"count":1,"bytes":0},"chunks":{"count":0,"bytes":0},"files":{"count":1,"bytes":0}})");
  EXPECT_EQ(j["result"].dump(), R"({"Err":{"code":"4","msg":"gone"}})");
}

// Restores into an empty root, checks each store, then runs again over the same root to show that
// existing files, modes and rows stay as they are. A task id that is already known is refused at
// the end.
TEST_F(UniRestoreTest, ARestoreFillsTheStoresAndASecondChangesNothing) {
  Built b = build_archive(dir_, std::nullopt, 6, 5, 3000);
  fs::path root = dir_ / "root";
  RestoreManager m(tracker_at(root));
  UniRestoreParams p{"t1", root.string(), "x", b.archive.folder, std::nullopt};
  auto r = block_on(m.run_uni_restore(p));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The status is still there after the run has ended, because the manager keeps its entries.
  auto st = *m.get_task_status("t1");
  EXPECT_EQ(st.phase, RestoreTaskPhase::Complete);
  auto j = st.encode_json();
  ASSERT_TRUE(j["result"].contains("Ok"));
  EXPECT_TRUE(j["result"]["Ok"]["index"].is_object());
  EXPECT_FALSE(j["result"]["Ok"]["uni_meta"].is_null());
  EXPECT_EQ(j["complete"]["objects"]["count"], 6);
  EXPECT_EQ(j["complete"]["chunks"]["count"], 8);  // the three key-data chunks skipped, but counted
  EXPECT_EQ(j["complete"]["files"]["count"], 3);

  // The isolate comes before named-object-cache, after chunk-cache.
  fs::path objects = root / "data" / "x" / "named-object-cache" / "objects";
  // Chunks and objects place the isolate at different levels, so the two paths can't be built from
  // one common prefix.
  fs::path chunks = root / "data" / "chunk-cache" / "x";
  for (auto& [id, raw] : b.objects) EXPECT_TRUE(read_text(object_file(objects, id)) == raw) << id.to_string();
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(read_text(chunk_file(chunks, b.chunks[i])) == b.chunks[i]) << i;
  for (size_t i = 5; i < b.chunks.size(); ++i) EXPECT_FALSE(fs::exists(chunk_file(chunks, b.chunks[i])));  // key data

  EXPECT_EQ(read_text(root / "etc/desc/device.sec"), "device private key\n");
  EXPECT_EQ(read_text(root / "etc/py/a/x.txt"), "ax");
  EXPECT_EQ(read_text(root / "etc/py/b.txt"), "bee");
  EXPECT_EQ(read_text(root / "etc/tar/c/y.txt"), "cy");
  // A newly restored key file is open to its owner alone, and so is the folder made for it.
  struct stat s {};
  ASSERT_EQ(::stat((root / "etc/desc/device.sec").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "etc/desc").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);

  auto tracker = *vesk_tracker_cache::SqliteDBDataCache::open(root, "x", {});
  // The file name lacks the four characters that became folder names, so looking a chunk up by it
  // must find nothing.
  auto rows = *tracker->get_position_sync({chunk_file(chunks, b.chunks[0]).filename().string(), std::nullopt});
  EXPECT_TRUE(rows.empty());  // rows are by the whole id text
  size_t total_rows = 0;
  for (size_t i = 0; i < 5; ++i) {
    auto id = *vesk_base::ChunkId::calculate_sync(
        vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(b.chunks[i].data()), b.chunks[i].size()));
    auto got = *tracker->get_position_sync({id.to_string(), std::nullopt});
    // One row per chunk: a second row for the same id would mean that its position was recorded
    // twice.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vesk_util::TrackerPostion::ChunkManager>(got[0].pos.value()));
    EXPECT_EQ(got[0].direction, vesk_util::TrackerDirection::Store);
    total_rows += got.size();
  }
  EXPECT_EQ(total_rows, 5u);

  // A replaced key file keeps the mode it was given.
  ::chmod((root / "etc/desc/device.sec").c_str(), 0640);
  // A fresh manager knows no ids yet, so this run really goes through the restore again instead of
  // being refused.
  RestoreManager again(tracker_at(root));
  p.id = "t2";
  ASSERT_TRUE(block_on(again.run_uni_restore(p)).has_value());
  ASSERT_EQ(::stat((root / "etc/desc/device.sec").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0640u);
  for (size_t i = 0; i < 5; ++i) {
    auto id = *vesk_base::ChunkId::calculate_sync(
        vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(b.chunks[i].data()), b.chunks[i].size()));
    // The second run found the chunk already recorded and must not have added another row.
    EXPECT_EQ(tracker->get_position_sync({id.to_string(), std::nullopt})->size(), 1u);
  }
  // Neither run may leave a temporary or partial file behind.
  EXPECT_TRUE(hidden_files(root / "data").empty());
  EXPECT_TRUE(hidden_files(root / "etc").empty());

  // The same id again: refused without running.
  auto dup = block_on(again.run_uni_restore(p));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().msg(), "restore task already exists! task=t2");
  // Ids are compared exactly, so "T2" is unknown although "t2" exists.
  EXPECT_EQ(again.get_task_status("T2").error().msg(), "backup task not exists! task=T2");
}

// Notes the status's phase at every log record, so the order the run moves through its phases
// can be read off afterwards without racing it.
class PhaseSink final : public vesk_base::log::Sink {
 public:
  explicit PhaseSink(RestoreStatusManager status) : status_(std::move(status)) {}
  void write(const vesk_base::log::Record& r) noexcept override {
    // The phase is read before mu_ is taken, so the status's lock and this sink's lock are never
    // held together.
    const RestoreTaskPhase phase = status_.status().phase;
    std::lock_guard l(mu_);
    seen_.push_back({phase, std::string(r.target)});
  }
  std::vector<std::pair<RestoreTaskPhase, std::string>> seen() const {
    // Returns a copy made under the lock, so the caller can walk it while other records still
    // arrive.
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  RestoreStatusManager status_;
  mutable std::mutex mu_;
  std::vector<std::pair<RestoreTaskPhase, std::string>> seen_;
};

// Runs the same restore with and without key data and reads the order of phases from the log
// records. Only a phase in which something is logged can be seen this way.
TEST_F(UniRestoreTest, ARunMovesThroughEveryPhaseInOrder) {
  for (bool with_key_data : {true, false}) {
    SCOPED_TRACE(with_key_data ? "with key data" : "without key data");
    fs::path work = dir_ / (with_key_data ? "kd" : "nokd");
    Built b = build_archive(work, std::nullopt, 2, 2, 100, with_key_data);
    RestoreStatusManager status;
    // The sink and the task hold the same status record, which is how a log record can be matched
    // with the phase it was written in.
    auto sink = std::make_shared<PhaseSink>(status);
    // The sink and level belong to the whole process. Both are put back right after the run,
    // before the first assertion that could leave the test.
    const auto level = vesk_base::log::max_level();
    auto previous = vesk_base::log::set_sink(sink);
    vesk_base::log::set_max_level(vesk_base::log::Level::Trace);
    UniRestoreTask task("t", status, tracker_at(work / "root"));
    auto r = block_on(task.run(UniRestoreParams{"t", (work / "root").string(), "", b.archive.folder, std::nullopt}));
    vesk_base::log::set_sink(previous);
    vesk_base::log::set_max_level(level);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    std::vector<RestoreTaskPhase> order;
    bool key_data_logged = false;
    for (auto& [phase, target] : sink->seen()) {
      // Folds neighbouring records of one phase into a single entry: Init, LoadAndVerify,
      // LoadAndVerify becomes Init, LoadAndVerify. A phase entered again later would appear twice
      // and fail the comparison below.
      if (order.empty() || order.back() != phase) order.push_back(phase);
      if (target == "vesk_backup::key_data::restore") {
        key_data_logged = true;
        EXPECT_EQ(phase, RestoreTaskPhase::RestoreKeyData);
      }
    }
    // RestoreKeyData is expected in both rounds, since the run sets that phase before it looks
    // whether there are key entries.
    EXPECT_THAT(order, ::testing::ElementsAre(RestoreTaskPhase::Init, RestoreTaskPhase::LoadAndVerify, RestoreTaskPhase::RestoreKeyData,
                                              RestoreTaskPhase::RestoreObject, RestoreTaskPhase::RestoreChunk, RestoreTaskPhase::Complete));
    // Without key entries the key-data restorer is not run at all, so it must not have logged
    // anything.
    EXPECT_EQ(key_data_logged, with_key_data);
    auto st = status.status();
    EXPECT_GT(st.phase_last_update_time, 0u);
    EXPECT_EQ(st.stat.files.count, with_key_data ? 3u : 0u);
    EXPECT_EQ(st.complete.files.count, with_key_data ? 3u : 0u);
  }
}

// A failure in each stage ends the run with phase Complete and the error as its result.
TEST_F(UniRestoreTest, AFailureInEachStageEndsCompleteWithItsError) {
  struct Case {
    const char* what;
    // Called after the archive has been written, so a case that edits the description must write
    // it again for the change to reach the disk.
    std::function<void(Built&, UniRestoreParams&)> spoil;
    ZarvyErrorCode code;
    std::string text;
  };
  // The first case spoils nothing: its archive is encrypted and the parameters carry no password.
  // It has to stay first, because the loop below chooses the encrypted archive by position.
  std::vector<Case> cases = {
      {"load: password missing", [](Built&, UniRestoreParams&) {}, ZarvyErrorCode::InvalidParam, "password required"},
      {"meta without key_data",
       [](Built& b, UniRestoreParams&) {
         b.archive.meta.erase("key_data");
         testing::write_archive(b.archive);
       },
       ZarvyErrorCode::InvalidData, "invalid uni meta info format! "},
      {"key data escaping the root",
       [](Built& b, UniRestoreParams&) {
         // Entry 0 is the single key file. Its path now leads from the root to a neighbour of it,
         // which the check at the end of the loop looks for.
         b.archive.meta["key_data"][0]["local_path"] = "../outside";
         testing::write_archive(b.archive);
       },
       ZarvyErrorCode::InvalidFormat, "restore key data file failed! file=../outside"},
      {"key data chunk whose bytes are not its id's",
       [](Built& b, UniRestoreParams&) {
         for (auto& pack : b.archive.chunk_packs)
           for (auto& e : pack.entries)
             if (e.data == "device private key\n") e.data = "device private kez\n";
         // The new text is as long as the old one and the entry keeps its old id, so only hashing
         // the content can reveal the change.
         testing::write_archive(b.archive);
       },
       ZarvyErrorCode::Unmatch, "restore key data but chunk unmatched! file=etc/desc/device.sec"},
      {"a store in the way",
       [](Built&, UniRestoreParams& p) {
         // A plain file named "objects" stands where the store needs a folder, so creating that
         // folder must fail.
         fs::create_directories(fs::path(p.vesk_root) / "data" / "named-object-cache");
         std::ofstream(fs::path(p.vesk_root) / "data" / "named-object-cache" / "objects") << "x";
       },
       ZarvyErrorCode::IoError, "create noc blob data dir error!"},
      {"a chunk file that cannot be written",
       [](Built& b, UniRestoreParams& p) {
         // With an empty isolate the chunk store uses the folder "default". The folder of the
         // first chunk is made in advance with mode 0500, which allows reading and entering it but
         // not creating a file in it.
         auto f = chunk_file(fs::path(p.vesk_root) / "data" / "chunk-cache" / "default", b.chunks[0]);
         fs::create_directories(f.parent_path());
         ::chmod(f.parent_path().c_str(), 0500);
       },
       ZarvyErrorCode::IoError, "restore chunk to chunk cache failed!"},
  };
  int n = 0;
  for (auto& c : cases) {
    // Permission bits do not stop the root user, so the write would succeed and the case could not
    // fail as expected.
    if (::geteuid() == 0 && std::string(c.what).find("cannot be written") != std::string::npos) continue;
    fs::path work = dir_ / std::to_string(n++);
    // n was already raised for the folder name, so n == 1 here means the first case, the only one
    // with an encrypted archive.
    Built b = build_archive(work, n == 1 ? std::optional<std::string>("pw") : std::nullopt, 2, 2, 100);
    UniRestoreParams p{"t", (work / "root").string(), "", b.archive.folder, std::nullopt};
    c.spoil(b, p);
    RestoreManager m(tracker_at(work / "root"));
    auto r = block_on(m.run_uni_restore(p));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().msg();
    EXPECT_THAT(r.error().msg(), HasSubstr(c.text)) << c.what;
    auto st = *m.get_task_status("t");
    // A failed run ends in the same phase as a successful one; only the result tells them apart.
    EXPECT_EQ(st.phase, RestoreTaskPhase::Complete) << c.what;
    ASSERT_TRUE(st.result.has_value() && !st.result->has_value()) << c.what;
    EXPECT_EQ(st.result->error().msg(), r.error().msg());
    // The root is <work>/root, so "../outside" would have been written as <work>/outside.
    EXPECT_FALSE(fs::exists(work / "outside")) << c.what;
  }
}

// Checks the two name rules side by side, the one for ZIP entries and the one for key-data paths.
// A parent step is fine while the path stays at or below its start: "a/../b" goes down, back and
// down again, but "a/../../x" climbs one level above.
TEST(KeyDataNamesTest, EnclosedNamesStayInsideAndEscapesAreRefused) {
  struct Case {
    std::string name;
    // The explicit length in std::string("a\0b", 3) matters, since a plain literal would end at
    // the NUL and test the harmless name "a".
    bool ok;
  } cases[] = {{"a/../b", true}, {"./c", true}, {"../x", false}, {"/x", false}, {std::string("a\0b", 3), false}, {"a/../../x", false}};
  for (auto& c : cases) {
    auto r = vesk_util::zip_enclosed_name(c.name);
    // A name can be refused in two ways, by an error or by an empty value inside a success; both
    // count as not ok here.
    EXPECT_EQ(r.has_value() && r->has_value(), c.ok) << c.name;
  }
  EXPECT_TRUE(is_path_inside("etc/a/../b"));
  EXPECT_FALSE(is_path_inside("etc/../../b"));
  EXPECT_FALSE(is_path_inside("/etc/x"));
  EXPECT_FALSE(is_path_inside(fs::path(std::string("a\0b", 3))));
}

// Every file below `dir` with its bytes and mode, and the tracker's rows.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::string& isolate = "") {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Skips the database and files whose names begin with "data.db", which covers SQLite's side
    // files. Their bytes can differ although no row changed, so the rows are read separately
    // below.
    if (!e.is_regular_file() || e.path().extension() == ".db" || e.path().filename().string().rfind("data.db", 0) == 0) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // The mode stands in front of the content, so a changed permission alone makes two snapshots
    // differ.
    out[fs::relative(e.path(), root).string()] = std::to_string(st.st_mode) + ":" + read_text(e.path());
  }
  // The isolate adds a folder between "data" and "tracker-cache"; an empty one adds none.
  const fs::path db = (isolate.empty() ? root / "data" : root / "data" / isolate) / "tracker-cache" / "data.db";
  // The fixed order makes the text of equal tables equal, whatever order the rows were inserted
  // in. Each row is one line, which callers rely on when they count newlines.
  std::string cmd = "sqlite3 '" + db.string() + "' 'SELECT * FROM tracker ORDER BY id'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string rows;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) rows.append(buf, n);
  ::pclose(p);
  out["<tracker rows>"] = rows;
  return out;
}

// The tool is killed at random points of a restore; a second run completes and the stores hold
// only whole, correct files; a third run changes no byte and no row.
TEST_F(UniRestoreTest, KilledAtRandomMomentsASecondRunCompletes) {
  // One archive serves all the seeds, while each seed gets a root of its own. It holds 30 objects,
  // 40 plain chunks of about 48 KiB and three key chunks.
  Built b = build_archive(dir_, std::nullopt, 30, 40, 48 * 1024);
  for (int seed = 0; seed < 20; ++seed) {
    fs::path root = dir_ / ("root" + std::to_string(seed));
    std::mt19937 rng(static_cast<unsigned>(seed));
    // Kill once this many store files exist (0: at once, while the archive is loaded).
    const size_t threshold = rng() % 75;
    // The child creates, renames and removes files while this walk goes on, so errors end the walk
    // instead of throwing. A count that comes out too low only delays the kill.
    auto count_files = [&] {
      size_t n = 0;
      std::error_code ec;
      if (!fs::exists(root / "data")) return n;
      for (auto it = fs::recursive_directory_iterator(root / "data", ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
      return n;
    };
    auto spawn = [&] {
      return vesk_util::spawn_process({.program = VESK_RESTORE_LOCAL,
                                       .args = {b.archive.folder.string(), "--root", root.string()},
                                       .output_file = dir_ / ("out" + std::to_string(seed)),
                                       .env = {"VESK_RESTORE_PASSWORD=secret"}});
    };
    auto child = spawn();
    ASSERT_TRUE(child.has_value());
    // Waits for enough files or for the child to end by itself, because a high threshold may not
    // be reached before the run is over. In that case the second run starts from a finished
    // restore.
    ASSERT_TRUE(vesk_base::testing::eventually([&] { return count_files() >= threshold || child->try_wait()->has_value(); }));
    (void)child->kill(SIGKILL);
    (void)child->wait();

    // Runs over whatever the killed process left and must succeed without any cleaning up in
    // between.
    auto second = spawn();
    ASSERT_TRUE(second.has_value());
    auto st = second->wait();
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->success()) << "seed " << seed << ": " << read_text(dir_ / ("out" + std::to_string(seed)));

    fs::path chunks = root / "data" / "chunk-cache" / "default";
    fs::path objects = root / "data" / "named-object-cache" / "objects";
    for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(read_text(chunk_file(chunks, b.chunks[i])) == b.chunks[i]) << "seed " << seed << " chunk " << i;
    for (auto& [id, raw] : b.objects) {
      std::string got = read_text(object_file(objects, id));
      // An object is decoded and its id worked out again from the content, so a truncated or
      // mixed-up file can't pass.
      auto decoded = vesk_base::AnyNamedObject::raw_decode(vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(decoded.has_value()) << "seed " << seed;
      EXPECT_EQ(*decoded->first.calculate_id(), id);
    }
    EXPECT_EQ(read_text(root / "etc/desc/device.sec"), "device private key\n");
    // Temporary files of the killed run must be gone too, not just those of the run that finished.
    EXPECT_THAT(hidden_files(root / "data"), ::testing::IsEmpty()) << "seed " << seed;
    EXPECT_THAT(hidden_files(root / "etc"), ::testing::IsEmpty()) << "seed " << seed;
    // A third run over a complete root is checked for the first seed only, with a snapshot before
    // and after it.
    if (seed == 0) {
      auto before = snapshot(root);
      // The packs hold 43 chunks, but the three for key data are not put into the chunk store,
      // which leaves 40 files.
      EXPECT_EQ(std::count_if(before.begin(), before.end(), [](auto& kv) { return kv.first.find("chunk-cache") != std::string::npos; }), 40);
      auto third = spawn();
      ASSERT_TRUE(third->wait()->success());
      std::string out = read_text(dir_ / "out0");
      EXPECT_THAT(out, HasSubstr(R"({"phase":"Complete",)"));
      EXPECT_THAT(out, HasSubstr(R"("result":{"Ok":{"index":{)"));
      EXPECT_TRUE(snapshot(root) == before);
    }
  }
}

// A device's backup is mostly small files: the tool is killed in the middle of the chunk pass of
// 10,000 chunks of 1 KiB, while rows are committed without a sync of their own. The rerun ends
// with every chunk's file, exactly one chunk-manager row per chunk and no leftover.
TEST_F(UniRestoreTest, KilledDuringTheChunkPassOfManySmallFilesARerunCompletes) {
  constexpr size_t kChunks = 10000;
  std::mt19937 rng(11);
  FixtureArchive a;
  a.folder = dir_ / "archive";
  a.device = testing::device_id(3);
  a.chunk_packs = {{"c0.zip", "zipfile", {}}, {"c1.zip", "zipfile", {}}};
  std::vector<std::string> chunks;
  for (size_t i = 0; i < kChunks; ++i) {
    // Chunks of 1024 random bytes do not repeat in practice, so 10,000 chunks mean as many ids,
    // files and rows.
    chunks.push_back(random_bytes(rng, 1024));
    a.chunk_packs[i % 2].entries.push_back(testing::chunk_entry(chunks.back()));
  }
  a.meta = testing::uni_meta(0, kChunks);
  ASSERT_TRUE(testing::write_archive(a));

  // The lambdas below capture both paths by reference, so each attempt that assigns a new root
  // also changes where they count and restore.
  fs::path root, cache;
  auto count_chunk_files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) ++n;
    return n;
  };
  auto spawn = [&](const char* out) {
    return vesk_util::spawn_process({.program = VESK_RESTORE_LOCAL,
                                     .args = {a.folder.string(), "--root", root.string()},
                                     .output_file = dir_ / out});
  };
  // The kill must land inside the pass; a loaded machine may see the first files late, so a
  // run that got past the pass before its kill is tried again in a fresh root.
  bool killed_in_pass = false;
  for (int attempt = 0; attempt < 5 && !killed_in_pass; ++attempt) {
    root = dir_ / ("root" + std::to_string(attempt));
    cache = root / "data" / "chunk-cache" / "default";
    auto first = spawn("first");
    ASSERT_TRUE(first.has_value());
    // A hundred files show that the chunk pass has begun, with 9,900 still to come. A child that
    // ends early stops the wait as well.
    ASSERT_TRUE(vesk_base::testing::eventually(
        [&] { return count_chunk_files() >= 100 || first->try_wait()->has_value(); }));
    (void)first->kill(SIGKILL);
    (void)first->wait();
    // Counted after the child has been waited for, so the number can't change any more. Fewer
    // files than chunks means that the kill cut the pass short.
    killed_in_pass = count_chunk_files() < kChunks;
  }
  ASSERT_TRUE(killed_in_pass) << "every run ended its chunk pass before it could be killed";

  // Uses the root of the last attempt, the one whose run was killed within the pass.
  auto second = spawn("second");
  ASSERT_TRUE(second.has_value());
  auto st = second->wait();
  ASSERT_TRUE(st.has_value() && st->success()) << read_text(dir_ / "second");
  EXPECT_THAT(read_text(dir_ / "second"), HasSubstr(R"({"phase":"Complete",)"));

  // Mismatches are added up and checked once, so a broken restore reports one number instead of
  // thousands of failures.
  size_t wrong = 0;
  for (const auto& c : chunks) wrong += read_text(chunk_file(cache, c)) != c;
  EXPECT_EQ(wrong, 0u);
  // The count includes hidden files, so an exact match also rules out leftovers beside the chunks.
  EXPECT_EQ(count_chunk_files(), kChunks);
  EXPECT_THAT(hidden_files(root / "data"), ::testing::IsEmpty());
  const std::string rows = snapshot(root)["<tracker rows>"];
  // The total of rows is checked here and the rows of the expected form below. Both equal the
  // number of chunks, so there is no row of another form.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), static_cast<std::ptrdiff_t>(kChunks));
  size_t chunk_manager_rows = 0;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    const bool manager = line.find("|ChunkManager|4|3|") != std::string::npos;
    chunk_manager_rows += manager && line.ends_with("|0");
  }
  EXPECT_EQ(chunk_manager_rows, kChunks);
}

// The tool over an encrypted archive, isolated: the status it prints, the stores it fills and a
// second run that changes nothing; a wrong password fails with the status saying why.
TEST_F(UniRestoreTest, RestoreLocalRestoresAnEncryptedArchive) {
  Built b = build_archive(dir_, std::string("s3cret pw"), 4, 3, 70000);
  fs::path root = dir_ / "root";
  // Runs the tool once with the given password and returns whether it succeeded, together with its
  // status line. The run number names the output file, so a later run does not disturb the output
  // of an earlier one.
  auto tool = [&](const std::string& password, int run) {
    fs::path out = dir_ / ("tool" + std::to_string(run));
    auto child = vesk_util::spawn_process({.program = VESK_RESTORE_LOCAL,
                                           .args = {b.archive.folder.string(), "--root", root.string(), "--isolate", "x",
                                                    "--password", password},
                                           .output_file = out});
    EXPECT_TRUE(child.has_value());
    auto st = child->wait();
    std::string status_line;
    std::istringstream lines(read_text(out));
    // The output can hold other lines too. Only those that begin like a status are taken, and the
    // last of them wins.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(R"({"phase":)", 0) == 0) status_line = line;
    return std::make_pair(st.has_value() && st->success(), status_line);
  };
  auto [ok, line] = tool("s3cret pw", 0);
  ASSERT_TRUE(ok) << read_text(dir_ / "tool0");
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["phase"], "Complete");
  EXPECT_EQ(j["result"]["Ok"]["index"]["crypto"], "AES") << line;
  EXPECT_EQ(j["complete"]["objects"]["count"], 4);
  // Three plain chunks and three key-data chunks: the latter are counted although they are not
  // stored.
  EXPECT_EQ(j["complete"]["chunks"]["count"], 6);
  EXPECT_EQ(j["complete"]["files"]["count"], 3);
  // The password was given on the command line and must not come back in the printed status.
  EXPECT_EQ(line.find("s3cret"), std::string::npos);

  fs::path objects = root / "data" / "x" / "named-object-cache" / "objects";
  fs::path chunks = root / "data" / "chunk-cache" / "x";
  for (auto& [id, raw] : b.objects) EXPECT_TRUE(read_text(object_file(objects, id)) == raw) << id.to_string();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(read_text(chunk_file(chunks, b.chunks[i])) == b.chunks[i]) << i;
  EXPECT_EQ(read_text(root / "etc/desc/device.sec"), "device private key\n");
  EXPECT_EQ(read_text(root / "etc/tar/c/y.txt"), "cy");

  // Taken after the first successful run and compared twice, after a repeated run and after one
  // with a wrong password.
  auto before = snapshot(root, "x");
  const std::string& rows = before["<tracker rows>"];
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << rows;  // one per chunk, key data aside
  EXPECT_TRUE(tool("s3cret pw", 1).first);
  EXPECT_TRUE(snapshot(root, "x") == before);

  // Even a failed run prints a status line, with phase Complete and the reason below "Err".
  auto [bad_ok, bad_line] = tool("not it", 2);
  EXPECT_FALSE(bad_ok);
  auto bad = nlohmann::json::parse(bad_line);
  EXPECT_EQ(bad["phase"], "Complete");
  ASSERT_TRUE(bad["result"].contains("Err")) << bad_line;
  EXPECT_EQ(bad["result"]["Err"]["code"], ZarvyErrorCode::Unmatch.to_string());
  // A wrong password is noticed before anything is written, so the filled stores stay exactly as
  // they were.
  EXPECT_TRUE(snapshot(root, "x") == before);
}


// A pack cut right after the key-data archive it stores, with its length and hash in the index
// rewritten to match, so that only the pack's own form can tell: the tool fails on the damaged
// pack, and never reads the folder's archive as the pack.
TEST_F(UniRestoreTest, ACutPackIsDamagedNotTheArchiveItStores) {
  const std::string folder = foreign_zip(dir_, "python", {{"k.txt", "key"}});
  // The chunk is itself a complete ZIP, with an end record of its own. A pack that stops right
  // after it therefore ends like a valid archive.
  FixtureEntry kd = testing::chunk_entry(folder);
  kd.method = 0;  // stored: the folder's archive lies in the pack byte for byte
  FixtureArchive a;
  a.folder = dir_ / "archive";
  a.device = testing::device_id(3);
  // The second entry makes sure that there is data after the folder's archive, so the cut removes
  // an entry as well as the pack's own directory.
  a.chunk_packs = {{"c0.zip", "zipfile", {kd, testing::chunk_entry("after the folder")}}};
  nlohmann::json meta = testing::uni_meta(0, 2);
  meta["key_data"].push_back(
      {{"local_path", "etc/kd"}, {"data_type", "Dir"}, {"chunk_id", vesk_base::ChunkId(kd.id.as_array()).to_string()}});
  a.meta = meta;
  ASSERT_TRUE(testing::write_archive(a));
  const fs::path pack = a.folder / "data" / "c0.zip";
  const std::string whole = read_text(pack);
  // Finding the archive by its bytes works because the entry is stored without compression and the
  // pack is not encrypted.
  const size_t at = whole.find(folder);
  ASSERT_NE(at, std::string::npos);
  // Keeps everything up to the last byte of the inner archive: found at 50 with a length of 200,
  // it would leave the first 250 bytes.
  const std::string cut = whole.substr(0, at + folder.size());
  std::ofstream(pack, std::ios::binary | std::ios::trunc) << cut;
  nlohmann::json index = nlohmann::json::parse(read_text(a.folder / "index"));
  // With the length and the hash matching the cut file, the checks against the index pass and the
  // damage has to be found when the ZIP is opened.
  index["chunk_files"][0]["file_len"] = cut.size();
  index["chunk_files"][0]["hash"] = vesk_base::hash_data(cut).to_hex();
  std::ofstream(a.folder / "index", std::ios::trunc) << index.dump();

  auto child = vesk_util::spawn_process({.program = VESK_RESTORE_LOCAL,
                                         .args = {a.folder.string(), "--root", (dir_ / "root").string()},
                                         .output_file = dir_ / "out"});
  ASSERT_TRUE(child.has_value());
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->success());
  const std::string out = read_text(dir_ / "out");
  // The error must name the pack itself. "chunk not found" would suggest that the inner archive
  // was opened in its place and searched for the chunk.
  EXPECT_THAT(out, HasSubstr("open zip file failed! file=" + pack.string()));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("chunk not found")));
  // The key folder's file must not appear, although its bytes are still whole inside the cut pack.
  EXPECT_FALSE(fs::exists(dir_ / "root" / "etc" / "kd" / "k.txt"));
}

}  // namespace
}  // namespace vesk_backup
