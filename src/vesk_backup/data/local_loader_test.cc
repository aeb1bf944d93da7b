/*
 * Builds small archives on disk with the fixture, loads them through ArchiveLocalFileLoader, and
 * checks the two serial walks, the lookups, the password rules and the refusal of damaged folders.
 * The tests share one layout: archive() describes it, write_archive puts it under the test's
 * temporary folder and load() reads that same folder, so the calls go in that order. A test that
 * needs a second archive removes the folder first. Coroutines are driven with block_on, and the
 * last test also spawns tasks that compete for one walk.
 */
#include "vesk_backup/data/local_loader.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

using vesk_base::ChunkId;
using vesk_base::ObjectId;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;
namespace t = vesk_backup::testing;

// Moves the data out of the entry, so it can be called once per entry; the entry's metadata stays
// readable afterwards. The read is expected to succeed, as its result is dereferenced directly.
std::string text(ObjectArchiveInnerFile& f) {
  auto bytes = block_on(std::move(f.data).into_buffer());
  return std::string(bytes->begin(), bytes->end());
}

// Encoded metadata for one entry. The value 77 and the context are what the first test expects to
// get back decoded, so the two must change together.
std::string meta_bytes(const ObjectId& id, std::string context) {
  ArchiveInnerFileMeta m;
  m.object_id = id;
  m.u64_value_a = 77;
  m.context = std::move(context);
  const auto b = m.encode();
  return std::string(b.begin(), b.end());
}

// The ids, texts and pack names set up here are the expected values of the tests below: a change
// to the layout also changes the walk results and the file names they compare.
class LoaderTest : public vesk_util::TempDirTest {
 protected:
  // Objects 1, 2 in o0 and 3 in o1; chunks "c1" (with metadata), "c2" in c0, then an object entry
  // (id 8) and the chunk "c3" (70000 bytes, deflated) in c1.
  t::FixtureArchive archive(std::optional<std::string> password = std::nullopt) {
    t::FixtureArchive a;
    a.folder = dir_ / "a";
    a.device = t::device_id(3);
    a.password = std::move(password);
    // The first test reads a chunk count of 3 back from this metadata.
    a.meta = t::uni_meta(3, 3);
    auto o1 = t::object_entry(t::object_id(1), "object one");
    o1.meta = meta_bytes(o1.id, "first");
    a.object_packs = {{"o0.zip", "zipfile", {o1, t::object_entry(t::object_id(2), "object two")}},
                      {"o1.zip", "infozip", {t::object_entry(t::object_id(3), "object three")}}};
    auto c1 = t::chunk_entry("c1");
    c1.meta = meta_bytes(c1.id, "chunk");
    // Method 0 is ZIP's stored method, so the chunk walk meets both an uncompressed entry and the
    // deflated c3.
    c1.method = 0;
    // The object entry comes before c3 on purpose: the chunk walk has to report it and still reach
    // the chunk behind it.
    a.chunk_packs = {{"c0.zip", "zipfile", {c1, t::chunk_entry("c2")}},
                     {"c1.zip", "zipfile", {t::object_entry(t::object_id(8), "stray"), t::chunk_entry(std::string(70000, '3'))}}};
    return a;
  }

  ZarvyResult<std::shared_ptr<ArchiveLocalFileLoader>> load(std::optional<std::string> password = std::nullopt) {
    std::optional<ProtectedPassword> pw;
    // No password and an empty password stay distinct: nullopt is passed on as none, while ""
    // becomes a real password that fails the key check.
    if (password) pw = ProtectedPassword::from_str(*password);
    return block_on(ArchiveLocalFileLoader::load(dir_ / "a", std::move(pw)));
  }

  // Both walks from their start, as texts; a failed step shows as "!" and its code.
  static std::vector<std::string> objects(const BackupDataLoader& l) {
    // Ends at the first failure, unlike chunks() below. The walk keeps its position in the loader,
    // so a caller can go on with next_object from the entry after the failed one.
    std::vector<std::string> out;
    EXPECT_TRUE(block_on(l.reset_object()).has_value());
    for (;;) {
      auto next = block_on(l.next_object());
      if (!next) return out.push_back("!" + std::string(next.error().code().debug_name())), out;
      // A step has three outcomes: an error in the outer result, an empty optional at the end of
      // the walk, or an entry.
      if (!*next) return out;
      out.push_back(text((*next)->second));
    }
  }
  static std::vector<std::string> chunks(const BackupDataLoader& l) {
    std::vector<std::string> out;
    EXPECT_TRUE(block_on(l.reset_chunk()).has_value());
    // The bound ends the loop should the walk fail on the same entry forever. The fixture needs
    // five steps: c1, c2, the stray object, c3 and the end.
    for (int i = 0; i < 10; ++i) {
      auto next = block_on(l.next_chunk());
      if (!next) {
        out.push_back("!" + std::string(next.error().code().debug_name()));
        continue;  // an entry's own failure: the walk has moved past it
      }
      if (!*next) return out;
      // Two characters identify a chunk: "c1" stays whole, and the 70000 bytes of c3 shrink to
      // "33".
      out.push_back(text((*next)->second).substr(0, 2));
    }
    return out;
  }
};

TEST_F(LoaderTest, WalksLooksUpAndResetsPlainAndEncryptedArchives) {
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("secret")}) {
    // The second pass writes the encrypted archive to the same path, so the plain one has to go
    // first.
    std::filesystem::remove_all(dir_ / "a");
    t::FixtureArchive a = archive(password);
    ASSERT_TRUE(t::write_archive(a));
    auto loaded = load(password);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const BackupDataLoader& l = **loaded;

    const std::vector<std::string> want_objects = {"object one", "object two", "object three"};
    EXPECT_EQ(objects(l), want_objects);
    EXPECT_EQ(objects(l), want_objects);  // again after reset
    EXPECT_FALSE(block_on(l.next_object())->has_value());  // stays at the end until reset
    // The stray object id gives InvalidParam in third place, and "33" after it shows that the walk
    // went on within the same pack.
    EXPECT_EQ(chunks(l), (std::vector<std::string>{"c1", "c2", "!InvalidParam", "33"}));

    // Metadata decoded, in both kinds of access.
    ASSERT_TRUE(block_on(l.reset_object()).has_value());
    auto first = block_on(l.next_object());
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_TRUE((*first)->second.meta.has_value());
    EXPECT_EQ((*first)->second.meta->context, "first");
    EXPECT_EQ((*first)->second.meta->u64_value_a, 77u);
    // The fixture keeps entry ids as object ids, so the lookup key has to be converted to a chunk
    // id first.
    const ChunkId c1 = *ChunkId::try_from(a.chunk_packs[0].entries[0].id);
    auto chunk = block_on(l.get_chunk(c1));
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
    EXPECT_EQ((*chunk)->meta->context, "chunk");
    EXPECT_EQ(text(**chunk), "c1");
    auto three = block_on(l.get_object(t::object_id(3)));
    ASSERT_TRUE(three.has_value() && three->has_value());
    // Object three was written without metadata, which must come back as absent and not as an
    // empty record.
    EXPECT_FALSE((*three)->meta.has_value());
    EXPECT_EQ(text(**three), "object three");
    // An unknown id is a successful lookup with an empty optional, not an error.
    EXPECT_FALSE(block_on(l.get_object(t::object_id(99)))->has_value());
    // Lookups did not move the walk.
    EXPECT_EQ(text((*block_on(l.next_object()))->second), "object two");

    auto meta = block_on(l.meta());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ((*meta)["object"]["meta"]["data"]["chunks"]["count"], 3);
    EXPECT_EQ(block_on(l.index())->crypto, password ? CryptoMode::AES : CryptoMode::None);
    EXPECT_TRUE(block_on(l.verify())->valid);
  }
}

TEST_F(LoaderTest, PasswordsAndKeys) {
  t::FixtureArchive plain = archive();
  ASSERT_TRUE(t::write_archive(plain));
  EXPECT_TRUE(load("ignored").has_value());  // a plain archive ignores a password

  const std::string password = "pw-XYZZY-1";
  std::filesystem::remove_all(dir_ / "a");
  ASSERT_TRUE(t::write_archive(archive(password)));
  // The capture starts before the failing loads, so the scan below covers the records of refused
  // and accepted passwords alike.
  vesk_base::log::ScopedCapture capture;
  struct Case {
    std::optional<std::string> password;
    ZarvyErrorCode code;
    std::string text;
  };
  for (const Case& c : {Case{std::nullopt, ZarvyErrorCode::InvalidParam, "password required! crypto mode=AES"},
                        Case{"Unmatch", ZarvyErrorCode::Unmatch, "decrypt device_id"},
                        Case{"", ZarvyErrorCode::Unmatch, "decrypt device_id"}}) {
    auto r = load(c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    // rfind with position 0 matches only at the start of the message, so this is a prefix test;
    // the rest of the text is left open.
    EXPECT_EQ(r.error().msg().rfind(c.text, 0), 0u) << r.error().msg();
  }
  ASSERT_TRUE(load(password).has_value());
  for (const auto& rec : capture.sink().records()) {
    // The marker is a part of the real password, so even a record that quotes the password
    // partially would be found.
    EXPECT_EQ(rec.message.find("XYZZY"), std::string::npos) << rec.message;
  }

  std::filesystem::remove_all(dir_ / "a");
  t::FixtureArchive no_proof = archive(password);
  // The password is right here, but without this field there is nothing to check it against, so
  // loading ends with InvalidData and not Unmatch.
  no_proof.drop_en_device_id = true;
  ASSERT_TRUE(t::write_archive(no_proof));
  auto r = load(password);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "password required but en_device_id field is none!");
}

TEST_F(LoaderTest, ADamagedArchiveIsRefusedBeforeItsPacksAreOpened) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    ZarvyErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {"a pack truncated", [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "c1.zip", 100); },
       ZarvyErrorCode::Unmatch, "file=c1.zip, err: (Unmatch, mismatched pack file length"},
      {"a pack one byte longer", [](const std::filesystem::path& d) { std::ofstream(d / "o0.zip", std::ios::app) << 'x'; },
       ZarvyErrorCode::Unmatch, "file=o0.zip, err: (Unmatch, mismatched pack file length"},
      {"a pack missing", [](const std::filesystem::path& d) { std::filesystem::remove(d / "o1.zip"); },
       ZarvyErrorCode::Unmatch, "file=o1.zip, err: (NotFound, object pack file not exists"},
      {"a pack that is a FIFO",
       [](const std::filesystem::path& d) {
         // mkfifo fails on a path that exists, so the pack is removed first. Opening a FIFO for
         // reading can block until a writer appears; the loader is expected to report it like a
         // missing file.
         std::filesystem::remove(d / "c0.zip");
         ASSERT_EQ(::mkfifo((d / "c0.zip").c_str(), 0600), 0);
       },
       ZarvyErrorCode::Unmatch, "file=c0.zip, err: (NotFound, object pack file not exists"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh archive, so exactly one pack is damaged and the message must
    // name that one.
    std::filesystem::remove_all(dir_ / "a");
    ASSERT_TRUE(t::write_archive(archive()));
    c.damage(dir_ / "a" / "data");
    auto r = load();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().msg().rfind("verify object archive but some pack files are invalid! root=", 0), 0u) << c.what;
    EXPECT_NE(r.error().msg().find(c.text), std::string::npos) << c.what << ": " << r.error().msg();
  }

  // An index that aims outside its folder.
  std::filesystem::remove_all(dir_ / "a");
  ASSERT_TRUE(t::write_archive(archive()));
  std::ifstream in(dir_ / "a" / "index");
  std::string index((std::istreambuf_iterator<char>(in)), {});
  // 21 is the length of the replaced text, "data_folder": "data" with its quotes. Should the index
  // be written with other spacing, find returns npos and replace throws.
  index.replace(index.find("\"data_folder\": \"data\""), 21, "\"data_folder\": \"..\"");
  // The temporary stream is closed at the end of this statement, so the changed index is on disk
  // before load reads it.
  std::ofstream(dir_ / "a" / "index") << index;
  auto escaped = load();
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().code(), ZarvyErrorCode::InvalidData);

  auto missing = block_on(ArchiveLocalFileLoader::load(dir_ / "nothing", std::nullopt));
  ASSERT_FALSE(missing.has_value());
  // The index is read before the folder itself is checked, so a folder that does not exist shows
  // up as IoError and not as NotFound.
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::IoError);
}

TEST_F(LoaderTest, EntryFaultsAndAnIndexWithoutMeta) {
  t::FixtureArchive a = archive();
  a.meta = nullptr;
  // Entry 1 of the first pack is object 2. Its metadata is decoded only on access, so the load
  // succeeds and the fault appears in the walk and the lookup.
  a.object_packs[0].entries[1].meta = std::string("\x0a\x01", 2);  // truncated field 1 record
  ASSERT_TRUE(t::write_archive(a));
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const BackupDataLoader& l = **loaded;
  EXPECT_EQ(objects(l), (std::vector<std::string>{"object one", "!InvalidData"}));
  auto next = block_on(l.next_object());  // the walk moved past the bad entry
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(text((*next)->second), "object three");

  auto bad = block_on(l.get_object(t::object_id(2)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(bad.error().msg().rfind("decode archive file meta failed! object=" + t::object_id(2).to_string() + ", ", 0), 0u);

  // The missing metadata is likewise no obstacle to loading; only this call reports it.
  auto meta = block_on(l.meta());
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(meta.error().msg().rfind("load meta info from index but not exists! index=ObjectArchiveIndex { id: \"t1\"", 0), 0u)
      << meta.error().msg();
}

TEST_F(LoaderTest, CallsFromManyTasksShareOneWalk) {
  ASSERT_TRUE(t::write_archive(archive()));
  std::shared_ptr<BackupDataLoader> l = *load();
  // The loader is a parameter and not a capture: the coroutine frame then owns its own reference,
  // whatever becomes of the lambda object.
  auto one = [](std::shared_ptr<BackupDataLoader> l) -> vesk_runtime::Task<ZarvyResult<std::string>> {
    VESK_CO_TRY(auto next, co_await l->next_object());
    if (!next) co_return std::string("end");
    VESK_CO_TRY(auto bytes, co_await std::move(next->second.data).into_buffer());
    co_return std::string(bytes.begin(), bytes.end());
  };
  std::vector<vesk_runtime::JoinHandle<ZarvyResult<std::string>>> tasks;
  // Four tasks for three objects: each object must be handed out once, and the task left over sees
  // the end.
  for (int i = 0; i < 4; ++i) tasks.push_back(vesk_runtime::spawn(one(l)));
  // The order in which the tasks reach the loader is not fixed, so the results are compared as a
  // multiset, which would still show an object delivered twice.
  std::multiset<std::string> got;
  for (auto& h : tasks) got.insert(*block_on(h.join()));
  EXPECT_EQ(got, (std::multiset<std::string>{"end", "object one", "object three", "object two"}));
}

}  // namespace
}  // namespace vesk_backup
