/*
 * Checks the ZIP pack reader against packs made by a fixture writer on disk and against archives
 * built in memory. On disk, a test writes p.zip, opens it and then walks it with next_data or asks
 * for ids with get_data; in memory, from_archive gives a reader that needs no open. The walk has
 * hidden state, its next index and the entries read ahead, so several tests look at what a call
 * returns after a failure, after the end or after a reset. The rest cover damaged content and
 * files that must not open.
 */
#include "vesk_backup/object_pack/zip/reader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_backup/object_pack/meta.h"
#include "vesk_backup/object_pack/zip/inner_path.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"
#include "vesk_util/testing/zip_writer.h"

namespace vesk_backup {
namespace {

using vesk_base::ObjectId;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
namespace t = vesk_backup::testing;

using Entry = std::pair<ObjectId, ObjectPackInnerFile>;

// The marker stands for an entry without an in-memory buffer, so a comparison fails readably
// instead of dereferencing null.
std::string text(ObjectPackInnerFile& f) {
  const vesk_base::Bytes* b = f.data.buffer();
  return b ? std::string(b->begin(), b->end()) : "<stream>";
}

// The id is part of the record, so metadata handed out with the wrong entry would not compare
// equal.
std::string meta_of(const ObjectId& id) {
  ArchiveInnerFileMeta m;
  m.object_id = id;
  m.context = "ctx";
  const auto bytes = m.encode();
  return std::string(bytes.begin(), bytes.end());
}

class ZipPackTest : public vesk_util::TempDirTest {
 protected:
  // Writes one object pack with `tool` and opens it.
  std::unique_ptr<ZipObjectPackReader> pack(std::vector<t::FixtureEntry> entries, const std::string& tool = "zipfile") {
    t::FixtureArchive a;
    a.folder = dir_ / "a";
    a.device = t::device_id(1);
    a.object_packs.push_back(t::FixturePack{"p.zip", tool, std::move(entries)});
    EXPECT_TRUE(t::write_archive(a));
    auto r = std::make_unique<ZipObjectPackReader>(dir_ / "a" / "data" / "p.zip");
    auto opened = block_on(r->open());
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return r;
  }

  // Failed calls are kept as elements and do not stop the loop, so got[i] is the result of call i
  // even after errors.
  std::vector<ZarvyResult<std::optional<Entry>>> walk(ZipObjectPackReader& r, size_t calls) {
    std::vector<ZarvyResult<std::optional<Entry>>> out;
    for (size_t i = 0; i < calls; ++i) out.push_back(block_on(r.next_data()));
    return out;
  }
};

TEST_F(ZipPackTest, WalksAndLooksUpEntriesOfForeignWriters) {
  const ObjectId a = t::object_id(1), b = t::object_id(2), c = t::object_id(3);
  std::vector<t::FixtureEntry> entries = {t::object_entry(a, "stored"), t::object_entry(b, std::string(5000, 'd')),
                                          t::object_entry(c, "bzip2")};
  // ZIP method numbers: 0 is stored, 8 deflate and 12 bzip2, so one walk crosses three decoders.
  entries[0].method = 0;
  entries[1].method = 8;
  entries[2].method = 12;
  for (auto& e : entries) e.meta = meta_of(e.id);
  auto r = pack(entries);

  for (int round = 0; round < 2; ++round) {  // the second after reset
    // Three entries and five calls: the last two ask past the end and must both give none, and
    // reset must still return to the first entry.
    auto got = walk(*r, 5);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << i;
      auto& [id, file] = **got[i];
      EXPECT_EQ(id, entries[i].id);
      EXPECT_EQ(text(file), entries[i].data);
      ASSERT_TRUE(file.meta.has_value());
      EXPECT_EQ(std::string(file.meta->begin(), file.meta->end()), *entries[i].meta);
    }
    EXPECT_FALSE(got[3]->has_value());
    EXPECT_FALSE(got[4]->has_value());
    ASSERT_TRUE(block_on(r->reset()).has_value());
  }
  auto hit = block_on(r->get_data(b));
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ(text(**hit), entries[1].data);
  EXPECT_FALSE(block_on(r->get_data(t::object_id(9)))->has_value());
  EXPECT_TRUE(block_on(r->close()).has_value());
}

TEST_F(ZipPackTest, InfoZipAndZstdEntriesHaveNoMetadata) {
  for (const char* tool : {"infozip", "zstd"}) {
    // Over 70000 bytes, the chunk is larger than the 64 KiB read-ahead limit for one entry,
    // however well it compresses. It therefore ends the first run and is read by itself on the
    // second call.
    const t::FixtureEntry chunk = t::chunk_entry(std::string(70000, 'z') + tool);
    auto r = pack({t::object_entry(t::object_id(4), "object"), chunk}, tool);
    auto got = walk(*r, 3);
    ASSERT_TRUE(got[0].has_value() && got[0]->has_value()) << tool;
    EXPECT_EQ(text((*got[0])->second), "object");
    EXPECT_FALSE((*got[0])->second.meta.has_value());
    ASSERT_TRUE(got[1].has_value() && got[1]->has_value()) << tool << got[1].error().to_string();
    EXPECT_EQ((*got[1])->first, chunk.id);
    EXPECT_EQ(text((*got[1])->second), chunk.data);
    EXPECT_FALSE(got[2]->has_value());
  }
}

TEST_F(ZipPackTest, ABadEntryFailsItsCallAndTheWalkGoesOn) {
  const ObjectId good = t::object_id(5);
  t::FixtureEntry three_parts = t::object_entry(t::object_id(6), "x");
  three_parts.name = "a/b/c";
  t::FixtureEntry not_id = t::object_entry(t::object_id(6), "x");
  // One slash, but an empty file part: the id text is just "abc", which does not decode to 32
  // bytes.
  not_id.name = "abc/";
  t::FixtureEntry lying_chunk = t::chunk_entry("chunk");
  lying_chunk.data = "chunk plus";  // named by the id of 5 bytes, holding 10
  t::FixtureEntry bad_extra = t::object_entry(t::object_id(7), "y");
  // The explicit length 5 keeps the zero bytes in the string. The field states 1 data byte, which
  // matches its size, but its header id is 0x0001 and not 0x6d65, so it is passed over as unknown.
  bad_extra.raw_extra = std::string("\x01\x00\x01\x00z", 5);
  auto r = pack({three_parts, not_id, lying_chunk, bad_extra, t::object_entry(good, "good")});

  // The first two calls fail on the name, with the index already moved on. The third reads entries
  // 2 to 4 as one run, so its error and the two good entries wait in the queue, and calls 3 and 4
  // only take from it.
  auto got = walk(*r, 6);
  for (size_t i : {0, 1, 2}) {
    ASSERT_FALSE(got[i].has_value()) << i;
    EXPECT_EQ(got[i].error().code(), ZarvyErrorCode::InvalidData) << i;
  }
  EXPECT_EQ(got[0].error().msg(), "invalid zip inner file name! name=a/b/c");
  EXPECT_NE(got[1].error().msg().find(", id36=abc, "), std::string::npos) << got[1].error().msg();
  EXPECT_NE(got[2].error().msg().find("chunk length unmatch"), std::string::npos) << got[2].error().msg();
  ASSERT_TRUE(got[3].has_value() && got[3]->has_value());
  EXPECT_FALSE((*got[3])->second.meta.has_value());  // logged, not an error
  EXPECT_EQ((*got[4])->first, good);
  EXPECT_FALSE(got[5]->has_value());
  // A lookup of the chunk fails the same way; one of an id in no entry finds nothing.
  auto chunk = block_on(r->get_data(lying_chunk.id));
  // get_data finds the entry by name but reads it through the same function as the walk, so the
  // length check applies here too.
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().code(), ZarvyErrorCode::InvalidData);
}

TEST_F(ZipPackTest, ContentLongerOrShorterThanDeclaredFails) {
  const ObjectId a = t::object_id(1), b = t::object_id(2);
  for (uint16_t method : {uint16_t{0}, uint16_t{8}}) {
    std::vector<vesk_util::testing::TestZipEntry> entries(2);
    entries[0].name = ZipObjectPackWriter::zip_inner_path(a);
    entries[0].data = "one byte more";
    entries[0].method = method;
    // Both contents are 13 bytes long; this entry declares 12 and the next one 14. Stored and
    // deflated entries must both fail, with the message of a failed read.
    entries[0].declared_size = 12;
    entries[1].name = ZipObjectPackWriter::zip_inner_path(b);
    entries[1].data = "one byte less";
    entries[1].method = method;
    entries[1].declared_size = 14;
    auto zip = vesk_util::ZipArchive::open_memory(vesk_util::testing::make_test_zip(entries));
    ASSERT_TRUE(zip.has_value()) << zip.error().to_string();
    auto r = ZipObjectPackReader::from_archive(std::move(zip).value());
    for (const ObjectId& id : {a, b}) {
      auto hit = block_on(r->get_data(id));
      ASSERT_FALSE(hit.has_value()) << method;
      EXPECT_EQ(hit.error().code(), ZarvyErrorCode::IoError);
      EXPECT_EQ(hit.error().msg().rfind("read zip file failed! file=", 0), 0u) << hit.error().msg();
    }
  }
}

// A walk reads small entries ahead in runs; what each call returns must not show it: every
// entry in archive order past the ends of the runs (their count, their bytes, a large entry, a
// bad name, a failed read), and a reset in the middle of a run starts again at the first.
TEST_F(ZipPackTest, AWalkGivesEveryEntryInOrderAcrossItsReadAhead) {
  std::vector<vesk_util::testing::TestZipEntry> entries;
  std::vector<std::string> want;  // the data, or "!" for an entry whose call fails
  for (int i = 0; i < 200; ++i) {
    vesk_util::testing::TestZipEntry e;
    e.name = ZipObjectPackWriter::zip_inner_path(t::object_id(static_cast<uint8_t>(i)));
    e.method = i % 2 == 0 ? 0 : 8;
    // From entry 150 on, the byte limit matters: 17 entries of 60000 bytes make 1020000, and an
    // eighteenth would pass 1048576. The run that starts at 165 therefore ends at 181.
    e.data = i >= 150 ? std::string(60000, static_cast<char>('a' + i % 26)) : "entry " + std::to_string(i);
    // The run that starts at 64 stops before this entry, which then comes by itself.
    if (i == 70) e.data = std::string(70000, 'L');  // past the size read ahead
    // The run from 71 to 99 ends here. The name's error is queued behind those 29 entries, and the
    // next run starts at 101.
    if (i == 100) e.name = "no/id/here";
    // The content is 9 bytes and 8 are declared. This read fails in the middle of a run, and its
    // error must keep its place between entries 119 and 121.
    if (i == 120) e.declared_size = e.data.size() - 1;
    want.push_back(i == 100 || i == 120 ? "!" : e.data);
    entries.push_back(std::move(e));
  }
  auto zip = vesk_util::ZipArchive::open_memory(vesk_util::testing::make_test_zip(entries));
  ASSERT_TRUE(zip.has_value()) << zip.error().to_string();
  auto r = ZipObjectPackReader::from_archive(std::move(zip).value());

  // After 5 calls, 59 of the first 64 entries are still queued; unless reset drops them, the next
  // walk would begin with entry 5. The second round makes 202 calls, two of them past the end.
  for (size_t before_reset : {size_t{5}, want.size() + 2}) {
    auto got = walk(*r, before_reset);
    for (size_t i = 0; i < std::min(before_reset, want.size()); ++i) {
      if (want[i] == "!") {
        EXPECT_FALSE(got[i].has_value()) << i;
        continue;
      }
      ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << i;
      EXPECT_EQ((*got[i])->first, t::object_id(static_cast<uint8_t>(i))) << i;
      EXPECT_EQ(text((*got[i])->second), want[i]) << i;
    }
    if (before_reset > want.size()) {
      EXPECT_FALSE(got[want.size()]->has_value());
      EXPECT_FALSE(got[want.size() + 1]->has_value());
    }
    ASSERT_TRUE(block_on(r->reset()).has_value());
  }
}

TEST_F(ZipPackTest, OpenFailures) {
  std::ofstream(dir_ / "not.zip") << "not a zip archive at all";
  struct Case {
    std::filesystem::path path;
    ZarvyErrorCode code;
  };
  // open turns the ZIP reader's ZipError into InvalidData and any other failure into IoError, so a
  // missing file can be told from one that is no archive.
  for (const Case& c : {Case{dir_ / "none.zip", ZarvyErrorCode::IoError}, Case{dir_ / "not.zip", ZarvyErrorCode::InvalidData},
                        Case{dir_, ZarvyErrorCode::InvalidData}}) {
    ZipObjectPackReader r(c.path);
    auto opened = block_on(r.open());
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error().code(), c.code) << c.path;
    EXPECT_EQ(opened.error().msg().rfind("open zip file failed! file=" + c.path.string() + ", ", 0), 0u);
    EXPECT_TRUE(block_on(r.close()).has_value());  // never opened: nothing to close
  }
}

// A pack whose entry is a ZIP archive of its own (a key-data folder), stored: cut anywhere, it
// fails to open as a damaged pack, never reads as the archive inside it.
TEST_F(ZipPackTest, ACutPackIsDamagedWhereverItIsCut) {
  // The entry is stored with method 0, so these bytes stand unchanged in the pack and can be found
  // there below.
  const auto inner = vesk_util::testing::make_test_zip({{.name = "etc/key", .data = "key bytes"}});
  // Called for the file it writes; the returned reader is dropped at once.
  pack({t::FixtureEntry{t::object_id(1), std::string(inner.begin(), inner.end()), std::nullopt, 0, std::nullopt,
                        std::nullopt},
        t::FixtureEntry{t::object_id(2), "after the folder", std::nullopt, 8, std::nullopt, std::nullopt}});
  const auto file = dir_ / "a" / "data" / "p.zip";
  std::ifstream in(file, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  const size_t inner_at = whole.find(std::string(inner.begin(), inner.end()));
  ASSERT_NE(inner_at, std::string::npos);
  const auto cut = dir_ / "cut.zip";
  // Among these lengths is the one that ends exactly where the inner archive does, leaving a file
  // whose tail is a complete ZIP. The exact_bounds limit set by open is what refuses it. The cuts
  // go on through the second entry and the directory, down to one missing byte.
  for (size_t len = inner_at; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    // The temporary stream closes at the end of this statement, so the cut file is fully written
    // before open reads it.
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, len);
    ZipObjectPackReader r(cut);
    auto opened = block_on(r.open());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), ZarvyErrorCode::InvalidData);
    EXPECT_EQ(opened.error().msg().rfind("open zip file failed! file=" + cut.string() + ", ", 0), 0u);
  }
}

}  // namespace
}  // namespace vesk_backup
