/*
 * Runs the archive verifier over small archives written to a temporary folder and compares its
 * results with damage done on purpose. The fixture writes three object packs and one chunk pack
 * and returns the loaded index; a test then alters a pack on disk or a name in the index and
 * verifies again. Damage to one pack must show in that pack's result alone, while a bad data
 * folder must fail the whole call.
 */
#include "vesk_backup/archive/verifier.h"

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
namespace t = vesk_backup::testing;

class VerifierTest : public vesk_util::TempDirTest {
 protected:
  ObjectArchiveIndex write(std::optional<std::string> data_folder) {
    t::FixtureArchive a;
    a.folder = dir_ / "a";
    a.device = t::device_id(1);
    a.data_folder = std::move(data_folder);
    for (int i = 0; i < 3; ++i) {
      a.object_packs.push_back({"o" + std::to_string(i) + ".zip", "zipfile", {t::object_entry(t::object_id(i), "obj")}});
    }
    a.chunk_packs.push_back({"c0.zip", "zipfile", {t::chunk_entry("chunk")}});
    EXPECT_TRUE(t::write_archive(a));
    // Loaded back from the files just written, so the lengths and hashes are the ones the archive
    // on disk states.
    return *block_on(ObjectArchiveIndexHelper::load(dir_ / "a"));
  }
};

TEST_F(VerifierTest, EveryPackGetsItsOwnResult) {
  const ObjectArchiveIndex index = write("data");
  const std::filesystem::path data = dir_ / "a" / "data";
  struct Case {
    const char* what;
    std::function<void()> damage;
    ZarvyErrorCode code;  // of o1
    std::string text;
  };
  const std::string o1 = (data / "o1.zip").string();
  // Taken from the first archive, while the loop checks freshly written ones: the expected texts
  // match only if the fixture writes the same bytes each time.
  const uint64_t len = index.object_files[1].file_len;
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(data / "o1.zip"); }, ZarvyErrorCode::NotFound,
       "object pack file not exists or invalid file! file=" + o1},
      {"a folder", [&] {
         std::filesystem::remove(data / "o1.zip");
         std::filesystem::create_directory(data / "o1.zip");
       }, ZarvyErrorCode::NotFound,
       "object pack file not exists or invalid file! file=" + o1},
      {"one byte longer", [&] { std::ofstream(data / "o1.zip", std::ios::app) << 'x'; }, ZarvyErrorCode::Unmatch,
       "mismatched pack file length, expected=" + std::to_string(len) + ", got=" + std::to_string(len + 1) + ", file=" + o1},
      {"one byte changed",
       [&] {
         std::fstream f(data / "o1.zip", std::ios::in | std::ios::out | std::ios::binary);
         // Overwriting in place keeps the length, so the length test passes and the hash has to
         // catch the change.
         f.seekp(40);
         f.put('!');
       },
       ZarvyErrorCode::Unmatch, "mismatched pack file hash, expected=" + index.object_files[1].hash.to_hex()},
  };
  ObjectArchiveVerifier verifier(dir_ / "a");
  auto clean = block_on(verifier.verify(index));
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->valid);
  EXPECT_EQ(clean->object_files.list.size(), 3u);

  for (const Case& c : cases) {
    // Clears the previous damage, such as the folder that stands where o1.zip must be written
    // again.
    std::filesystem::remove_all(dir_ / "a");
    const ObjectArchiveIndex fresh = write("data");
    c.damage();
    auto r = block_on(verifier.verify(fresh));
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_FALSE(r->valid) << c.what;
    EXPECT_FALSE(r->object_files.valid);
    EXPECT_TRUE(r->chunk_files.valid);
    ASSERT_EQ(r->object_files.list.size(), 3u);
    EXPECT_TRUE(r->object_files.list[0].result.has_value());
    EXPECT_TRUE(r->object_files.list[2].result.has_value());  // packs after a bad one are still examined
    const auto& bad = r->object_files.list[1];
    EXPECT_EQ(bad.file, "o1.zip");
    ASSERT_FALSE(bad.result.has_value());
    EXPECT_EQ(bad.result.error().code(), c.code) << c.what;
    // A prefix test: the hash case leaves out the computed hash, which the table does not know.
    EXPECT_EQ(bad.result.error().msg().rfind(c.text, 0), 0u) << c.what << ": " << bad.result.error().msg();
    // Compares addresses, so first_failure must point into the result's own list, not at a copy.
    EXPECT_EQ(r->first_failure(), &bad);
  }
}

TEST_F(VerifierTest, ListsAndFolders) {
  ObjectArchiveVerifier verifier(dir_ / "a");
  auto empty = block_on(verifier.verify_file_list(dir_, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->valid && empty->list.empty());

  ObjectArchiveIndex top = write(std::nullopt);  // the packs at the top of the archive folder
  EXPECT_TRUE(block_on(verifier.verify(top))->valid);

  top.data_folder = "..";
  auto escaped = block_on(verifier.verify(top));
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().code(), ZarvyErrorCode::InvalidData);

  // Back to the top-level layout, so the pack name is the one fault; the call now succeeds and the
  // error sits in the list.
  top.data_folder.reset();
  top.chunk_files[0].name = "../../etc/passwd";
  auto r = block_on(verifier.verify(top));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->chunk_files.valid);
  EXPECT_EQ(r->chunk_files.list[0].result.error().code(), ZarvyErrorCode::InvalidData);
}

}  // namespace
}  // namespace vesk_backup
