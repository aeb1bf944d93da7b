#include "vesk_noc/blob/file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/objects/app_status.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_noc {
namespace {

using vesk_base::Bytes;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::block_on;

// A small, valid object per seed, with a long or short body.
NONObjectInfo object_of(uint8_t seed, size_t version_len = 3) {
  vesk_base::AppStatus s;
  vesk_base::ObjectId::Array app{};
  app[0] = 0x10;
  app[31] = seed;
  s.desc.desc_content.id = vesk_base::ObjectId(app);
  s.desc.owner = vesk_base::ObjectId();
  s.body.emplace();
  s.body->content = vesk_base::AppStatusContent{std::string(version_len, '1'), 1};
  s.body->update_time = 7;
  Bytes raw = *s.to_vec();
  return NONObjectInfo(*s.desc.calculate_id(), std::move(raw), nullptr);
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class FileBlobStorageTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = block_on(create_blob_storage(dir_ / "noc"));
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    file_ = static_cast<FileBlobStorage*>(store_.get());
  }
  std::unique_ptr<BlobStorage> store_;
  FileBlobStorage* file_ = nullptr;
};

TEST_F(FileBlobStorageTest, KeepsAnObjectUnderItsWholeIdTextAndReplacesIt) {
  NONObjectInfo big = object_of(1, 200);
  std::string t = big.object_id.to_string();
  auto path = dir_ / "noc" / "objects" / t.substr(t.size() - 2) / t.substr(t.size() - 4, 2) / t;
  ASSERT_TRUE(block_on(store_->put_object(big)).has_value());
  EXPECT_EQ(read_file(path), big.object_raw);
  EXPECT_TRUE(*block_on(store_->exists_object(big.object_id)));

  // Same id, shorter bytes: nothing of the old content stays, and no temporary file either.
  NONObjectInfo small = object_of(1, 2);
  ASSERT_EQ(small.object_id, big.object_id);
  ASSERT_TRUE(block_on(store_->put_object(small)).has_value());
  EXPECT_EQ(read_file(path), small.object_raw);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  auto got = block_on(store_->get_object(big.object_id));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->object_id, small.object_id);
  EXPECT_NE((*got)->object, nullptr);
}

TEST_F(FileBlobStorageTest, MissingBrokenAndForeignFiles) {
  NONObjectInfo a = object_of(2);
  NONObjectInfo b = object_of(3);
  EXPECT_FALSE(block_on(store_->get_object(a.object_id))->has_value());
  EXPECT_FALSE(*block_on(store_->exists_object(a.object_id)));
  auto none = block_on(store_->delete_object(a.object_id, kBlobDeleteFlagReturnObject));
  EXPECT_EQ(none->delete_count, 0u);
  EXPECT_FALSE(none->object.has_value());

  // The file of a holding b's bytes gives b, with b's id.
  auto pa = *file_->get_full_path_sync(a.object_id, true);
  std::ofstream(pa, std::ios::binary).write(reinterpret_cast<const char*>(b.object_raw.data()),
                                            static_cast<std::streamsize>(b.object_raw.size()));
  auto foreign = block_on(store_->get_object(a.object_id));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ((*foreign)->object_id, b.object_id);
  EXPECT_EQ(block_on(store_->delete_object(a.object_id, 0))->object.has_value(), false);

  // Bytes that do not decode: the decoder's error; a delete asking for the object still removes.
  std::ofstream(pa, std::ios::binary) << "not an object";
  auto broken = block_on(store_->get_object(a.object_id));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().code(), ZarvyErrorCode::IoError);
  auto del = block_on(store_->delete_object(a.object_id, kBlobDeleteFlagReturnObject));
  EXPECT_EQ(del->delete_count, 1u);
  EXPECT_FALSE(del->object.has_value());
  EXPECT_FALSE(std::filesystem::exists(pa));

  ASSERT_TRUE(block_on(store_->put_object(b)).has_value());
  auto with = block_on(store_->delete_object(b.object_id, kBlobDeleteFlagReturnObject));
  ASSERT_TRUE(with->object.has_value());
  EXPECT_EQ(with->object->object_raw, b.object_raw);
  auto st = block_on(store_->stat());
  EXPECT_EQ(st->count + st->storage_size, 0u);
}

TEST_F(FileBlobStorageTest, AFileInPlaceOfTheObjectsFolderFailsTheFactory) {
  std::filesystem::create_directories(dir_ / "f");
  std::ofstream(dir_ / "f" / "objects") << "x";
  auto r = block_on(create_blob_storage(dir_ / "f"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::IoError);
  EXPECT_EQ(r.error().msg().rfind("create noc blob data dir error! dir=", 0), 0u);
}

}  // namespace
}  // namespace vesk_noc
