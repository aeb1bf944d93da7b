/*
 * Runs the restore passes against a real tracker database and a real local restorer below a
 * temporary folder, with a fake loader supplying the archive. The tests fill the loader, and where
 * needed the tracker and the filter, then block on a run and inspect what it left: tracker rows,
 * files, progress status, log messages and the loader's call list. Covered are the object and
 * chunk passes, the restore of key-data entries, and the unpacking of key-data folders.
 */
#include "vesk_backup/uni_backup/restore.h"

#include <sqlite3.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_backup/key_data/restore.h"
#include "vesk_backup/testing/fake_loader.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_tracker_cache/sqlite/db.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"

namespace vesk_backup {
namespace {

using ::testing::ElementsAre;
using vesk_base::ChunkId;
using vesk_runtime::block_on;
using vesk_util::TrackerDirection;
using vesk_util::TrackerPostion;
namespace fs = std::filesystem;

// Chunk ids are computed from the content, so equal bytes give equal ids and a test can name a
// chunk by its data alone.
ChunkId id_of(const Bytes& b) { return *ChunkId::calculate_sync(b); }
Bytes bytes(std::string s) { return Bytes(s.begin(), s.end()); }

// Holds the parts that outlive one run, so that a test can prepare them beforehand and read them
// afterwards.
class PassesTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    loader_ = std::make_shared<testing::FakeBackupDataLoader>();
    // The restorer writes below "root", while the tracker database lies in the temporary folder
    // itself, so restored files and test bookkeeping do not mix.
    restorer_ = *block_on(StackLocalObjectRestorer::create(dir_ / "root", ""));
    tracker_ = std::shared_ptr<vesk_tracker_cache::SqliteDBDataCache>(*vesk_tracker_cache::SqliteDBDataCache::open(dir_, "", {}));
  }
  // The manager receives copies of the filter and the status. The filter's copies share one set,
  // and the tests read progress from status_ after the run, so status copies must share their
  // state too.
  UniRestoreManager manager() const { return {"t", loader_, restorer_, filter_, status_, ChunkTrackerFixer(tracker_)}; }
  // Positions come back in the tracker's order, newest first, and the ElementsAre checks below
  // depend on that order.
  std::vector<TrackerPostion> rows(const ChunkId& id) const {
    std::vector<TrackerPostion> out;
    auto got = tracker_->get_position_sync({id.to_string(), TrackerDirection::Store});
    for (auto& r : *got) out.push_back(r.pos);
    return out;
  }

  std::shared_ptr<testing::FakeBackupDataLoader> loader_;
  std::shared_ptr<StackLocalObjectRestorer> restorer_;
  std::shared_ptr<vesk_tracker_cache::SqliteDBDataCache> tracker_;
  UniRestoreDataFilter filter_;
  RestoreStatusManager status_;
};

// Expected value for the row that the fixer adds; it also serves to seed a row that is already
// there.
const TrackerPostion kManager{TrackerPostion::ChunkManager{}};

// Gives each chunk a different starting state: a has no row, b a dead file, c a live file, d a
// chunk-manager row already, and key is on the filter. One run must bring the first four to a
// chunk-manager row and leave the last without rows.
TEST_F(PassesTest, ChunksGetTheirTrackerRowAndDeadFilePositionsGo) {
  Bytes a = bytes("chunk a"), b = bytes("chunk b"), c = bytes("chunk c"), d = bytes("chunk d"), key = bytes("key");
  loader_->chunks = {{id_of(a), a}, {id_of(b), b}, {id_of(c), c}, {id_of(d), d}, {id_of(key), key}};
  // The file only has to exist, since the fixer looks at the path with stat and does not read the
  // content.
  std::ofstream(dir_ / "alive") << "x";
  const TrackerPostion dead{TrackerPostion::File{(dir_ / "gone").string()}};
  const TrackerPostion alive{TrackerPostion::File{(dir_ / "alive").string()}};
  const TrackerPostion device_like{TrackerPostion::Unknown{"elsewhere"}};
  ASSERT_TRUE(tracker_->add_position_sync({id_of(b).to_string(), TrackerDirection::Store, dead, 0}));
  ASSERT_TRUE(tracker_->add_position_sync({id_of(c).to_string(), TrackerDirection::Store, alive, 0}));
  ASSERT_TRUE(tracker_->add_position_sync({id_of(d).to_string(), TrackerDirection::Store, device_like, 0}));
  // Added after the unknown position, so it is the newer row and the check meets it first and
  // stops there.
  ASSERT_TRUE(tracker_->add_position_sync({id_of(d).to_string(), TrackerDirection::Store, kManager, 0}));
  // Filled before the run, because the chunk pass asks the filter just before it would restore
  // each chunk.
  filter_.append_key_data_chunks({KeyDataMeta{"k", KeyDataType::File, id_of(key)}});

  vesk_base::log::ScopedCapture cap;
  ASSERT_TRUE(block_on(manager().run()).has_value());
  EXPECT_THAT(rows(id_of(a)), ElementsAre(kManager));            // none: one added
  EXPECT_THAT(rows(id_of(b)), ElementsAre(kManager));            // dead file: removed, then added
  EXPECT_THAT(rows(id_of(c)), ElementsAre(kManager, alive));     // live file kept
  EXPECT_THAT(rows(id_of(d)), ElementsAre(kManager, device_like));  // already there: nothing new
  EXPECT_TRUE(rows(id_of(key)).empty());                          // filtered: not written
  auto st = status_.status();
  EXPECT_EQ(st.complete.chunks.count, 5u);  // the skipped one counts as done
  // The run sets no phase after the chunk pass, so this one remains even on success.
  EXPECT_EQ(st.phase, RestoreTaskPhase::RestoreChunk);
  EXPECT_THAT(cap.sink().messages(vesk_base::log::Level::Warn, "vesk_backup::uni_backup::restore"),
              ElementsAre("will ignore chunk on filter: " + id_of(key).to_string()));
  EXPECT_EQ(loader_->calls.front(), "reset_object");

  // The rows are committed without a sync; the pass ends with one, which leaves them all in the
  // database file itself, not only in its write-ahead log (the store is still open here).
  fs::copy_file(tracker_->data_file(), dir_ / "alone.db");
  sqlite3* db = nullptr;
  const fs::path alone = dir_ / "alone.db";
  ASSERT_EQ(sqlite3_open_v2(alone.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM tracker", -1, &q, nullptr);
  // Six rows are expected: one each for a and b, two each for c and d, none for key. The -1 keeps
  // a failed query apart from an empty table.
  EXPECT_EQ(sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1, 6);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// An error from the loader must leave the run at once: the phase stays at the object pass, and the
// call list shows that reset_chunk was not reached.
TEST_F(PassesTest, AFailingObjectEndsTheRunBeforeTheChunks) {
  loader_->objects = {{vesk_base::ObjectId(), bytes("o")}};
  loader_->fail_object_at = 0;
  auto r = block_on(manager().run());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "fake walk failure");
  EXPECT_EQ(status_.status().phase, RestoreTaskPhase::RestoreObject);
  EXPECT_THAT(loader_->calls, ElementsAre("reset_object", "next_object"));
}

// The second of three entries names a chunk that the loader lacks. The first must be on disk and
// counted, the third must not be touched.
TEST_F(PassesTest, KeyDataEntriesCountOnlyWhenWrittenAndStopAtTheFirstFailure) {
  Bytes file = bytes("id file");
  loader_->chunks = {{id_of(file), file}};
  Bytes missing = bytes("never in the archive");
  std::vector<KeyDataMeta> list = {{"etc/a", KeyDataType::File, id_of(file)}, {"etc/b", KeyDataType::File, id_of(missing)},
                                   {"etc/c", KeyDataType::File, id_of(file)}};
  KeyDataRestoreManager m(list, loader_, restorer_, status_);
  auto r = block_on(m.run());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "restore key data but chunk not found! file=etc/b, chunk=" + id_of(missing).to_string());
  EXPECT_TRUE(fs::exists(dir_ / "root" / "etc/a"));
  EXPECT_FALSE(fs::exists(dir_ / "root" / "etc/c"));
  EXPECT_EQ(status_.status().complete.files.count, 1u);
}

// A key-data folder is judged by what it declares, not by how well it compresses: 100 MiB of
// zeros (a ratio past a thousand) restores whole; a folder declaring 10 GiB is refused unread.
TEST_F(PassesTest, AKeyDataFolderOfZerosRestoresAndABombDoesNot) {
  const std::string zeros(100 << 20, '\0');
  const auto honest = vesk_util::testing::make_test_zip({{.name = "zeros.bin", .data = zeros}});
  // Guards the premise of the test: 104857600 bytes of zeros must pack into at most 104752 bytes,
  // or the ratio would not exceed a thousand.
  ASSERT_GT(zeros.size() / honest.size(), 1000u);
  auto done = block_on(KeyDataRestoreManager::restore_dir(*restorer_, "kd", "c", Bytes(honest.begin(), honest.end())));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(fs::file_size(dir_ / "root" / "kd" / "zeros.bin"), zeros.size());

  // The packed data really holds 1 MiB of zeros, while the entry declares 10 GiB; the test needs
  // no huge buffer to make that claim.
  const std::string few = vesk_util::testing::test_compress(8, std::string(1 << 20, '\0'));
  // 10 GiB is 10737418240 bytes, more than the 32-bit size field of a plain zip entry can hold,
  // hence the zip64 form.
  const auto bomb = vesk_util::testing::make_test_zip(
      {{.name = "bomb.bin", .data = "", .declared_size = uint64_t{10} << 30, .raw_compressed = few}}, {.zip64 = true});
  auto refused = block_on(KeyDataRestoreManager::restore_dir(*restorer_, "kd2", "c", Bytes(bomb.begin(), bomb.end())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().msg().find("load chunk as zip dir failed!"), std::string::npos) << refused.error().msg();
  // The refusal has to come before the output file is created, so not even an empty one may
  // remain.
  EXPECT_FALSE(fs::exists(dir_ / "root" / "kd2" / "bomb.bin"));
}

}  // namespace
}  // namespace vesk_backup
