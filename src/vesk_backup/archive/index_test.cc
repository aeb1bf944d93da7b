/*
 * Tests the archive index on its way from text to struct and back, its refusals, its name checks,
 * and the Uni metadata form. Small builders put the JSON together from raw pieces, so a test can
 * spoil one value and leave the rest valid. The fixture writes the text to a real file in a
 * temporary folder and blocks on the loader; some checks call the parser directly, where the file
 * name and content in the message don't matter. Written JSON is compared as text, so key order
 * counts.
 */
#include "vesk_backup/archive/index.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_backup/meta/meta.h"
#include "vesk_backup/testing/archive_fixture.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_backup {
namespace {

using vesk_base::ZarvyErrorCode;
namespace t = vesk_backup::testing;

const std::string kHash = std::string(64, 'a');

// Both arguments are pasted in as raw JSON, which lets a caller pass -1 or 1.5 as a number; a hash
// must therefore bring its own quotes. The keys stand in the order `encode_json` writes, so the
// result also serves as expected output.
std::string pack(const std::string& file_len = "10", const std::string& hash = "\"" + kHash + "\"") {
  return R"({"name":"o0.zip","hash":)" + hash + R"(,"file_len":)" + file_len + R"(,"data_len":0})";
}

// `tail` follows the closing bracket of `chunk_files`, so it must start with a comma when it adds
// keys. The keys left out here (owner, en_device_id, data_folder, meta) are ones that may be
// missing.
std::string index_text(const std::string& device, const std::string& tail = "", const std::string& format = "Zip",
                       const std::string& objects = pack()) {
  return R"({"id":"t1","time":"0","format":")" + format + R"(","strategy":"Uni","device_id":")" + device +
         R"(","crypto":"None","object_files":[)" + objects + R"(],"chunk_files":[])" + tail + "}";
}

// `from` must occur in the text: a failed find gives npos, and replace then throws out_of_range.
// Only the first occurrence changes.
std::string with(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class IndexTest : public vesk_util::TempDirTest {
 protected:
  std::string device_ = t::device_id(1).to_string();

  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the loader opens it. Each call truncates the previous index.
  ZarvyResult<ObjectArchiveIndex> load(const std::string& bytes) {
    std::ofstream(dir_ / "index", std::ios::binary) << bytes;
    return vesk_runtime::block_on(ObjectArchiveIndexHelper::load(dir_));
  }
};

TEST_F(IndexTest, ReadsAndWritesBackInDeclarationOrder) {
  // An unknown key is skipped rather than refused, and is gone from the text written back below.
  auto r = load(index_text(device_, R"(,"ext_info":{"x":[1,2]},"meta":null)"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->device_id.to_string(), device_);
  EXPECT_FALSE(r->owner || r->en_device_id || r->data_folder || r->meta);
  ASSERT_EQ(r->object_files.size(), 1u);
  EXPECT_EQ(r->object_files[0].hash.to_hex(), kHash);
  EXPECT_EQ(r->encode_json().dump(),
            R"({"id":"t1","time":"0","format":"Zip","strategy":"Uni","device_id":")" + device_ +
                R"(","owner":null,"crypto":"None","en_device_id":null,"data_folder":null,"object_files":[)" + pack() +
                R"(],"chunk_files":[],"meta":null})");

  // 2^64 - 1, the largest length that fits; one more is among the refused cases.
  auto big = parse_object_archive_index(index_text(device_, "", "Zip", pack("18446744073709551615")));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->object_files[0].file_len, UINT64_MAX);

  // A Base58 hash, a State archive, an owner and a meta value of any kind.
  const std::string b58(32, '1');  // the Base58 text of 32 zero bytes
  auto other = parse_object_archive_index(
      index_text(device_, R"(,"owner":")" + device_ + R"(","meta":[1,"x"])", "Zip", pack("1", "\"" + b58 + "\"")));
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(other->object_files[0].hash, vesk_base::HashValue());
  EXPECT_EQ(other->meta->dump(), R"([1,"x"])");
}

TEST_F(IndexTest, RefusesWhatTheRulesRefuse) {
  // A well-formed id of the wrong type, so the refusal comes from the type check and not from the
  // id's syntax.
  const std::string people = t::object_id(2, vesk_base::ObjectTypeCode::People).to_string();
  struct Case {
    const char* what;
    std::string text;
    const char* in_msg;
  };
  // `in_msg` is the part of the message that tells which rule fired. In the first case substr(1)
  // drops the opening brace, giving {"id":"a","id":"t1",...} with the key twice.
  const Case cases[] = {
      {"duplicate key", R"({"id":"a",)" + index_text(device_).substr(1), "duplicate field `id`"},
      {"duplicate key in a pack", index_text(device_, "", "Zip", R"({"name":"a","name":"b"})"), "duplicate field `name`"},
      {"trailing text", index_text(device_) + " x", "at byte"},
      {"zip in lower case", index_text(device_, "", "zip"), "format: unknown variant"},
      {"a People id", index_text(people), "invalid string value: "},
      {"negative file_len", index_text(device_, "", "Zip", pack("-1")), "object_files[0].file_len: invalid value"},
      {"fractional file_len", index_text(device_, "", "Zip", pack("1.5")), "expected u64"},
      {"file_len past u64", index_text(device_, "", "Zip", pack("18446744073709551616")), "expected u64"},
      {"non-hex 64-character hash", index_text(device_, "", "Zip", pack("1", "\"" + std::string(64, 'z') + "\"")),
       "object_files[0].hash: invalid string value: "},
      {"missing key", R"({"id":"t1"})", "missing field `time`"},
      {"crypto text", with(index_text(device_), R"("crypto":"None")", R"("crypto":"aes")"), "crypto: unknown variant"},
      {"not an object", "[]", "expected a map"},
      {"deep nesting", index_text(device_, R"(,"meta":)" + std::string(300, '[') + std::string(300, ']')), "nesting"},
  };
  for (const Case& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData) << c.what;
    EXPECT_EQ(r.error().msg().rfind("invalid index info format! file=" + (dir_ / "index").string() + ", content=", 0), 0u)
        << c.what;
    EXPECT_NE(r.error().msg().find(c.in_msg), std::string::npos) << c.what << ": " << r.error().msg();
  }
  // The People id's own error comes with the value.
  auto r = parse_object_archive_index(index_text(people));
  EXPECT_NE(r.error().msg().find("mismatch obj_type_code"), std::string::npos) << r.error().msg();
}

TEST_F(IndexTest, UnreadableIndexIsAnIoError) {
  auto missing = vesk_runtime::block_on(ObjectArchiveIndexHelper::load(dir_ / "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::IoError);
  EXPECT_EQ(missing.error().msg().rfind("load index info from file failed! file=", 0), 0u);

  std::string text = index_text(device_);
  // The bytes FF and FE occur nowhere in UTF-8. The JSON around them stays intact, so the encoding
  // alone decides, and the code is IoError rather than InvalidData.
  text.replace(text.find("t1"), 2, "\xff\xfe");
  auto not_utf8 = load(text);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().code(), ZarvyErrorCode::IoError);

  // A FIFO is refused by its kind at once: opening it to read would wait for a writer.
  std::filesystem::remove(dir_ / "index");
  ASSERT_EQ(::mkfifo((dir_ / "index").c_str(), 0600), 0);
  auto fifo = vesk_runtime::block_on(ObjectArchiveIndexHelper::load(dir_));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().code(), ZarvyErrorCode::IoError);
  EXPECT_NE(fifo.error().msg().find("not a regular file"), std::string::npos) << fifo.error().msg();
  // The FIFO has to go first: the stream in `load` would open it for writing and wait for a
  // reader.
  std::filesystem::remove(dir_ / "index");
  ASSERT_TRUE(load(index_text(device_)).has_value());

  // Larger than the cap: refused by its size, before it is read.
  std::filesystem::resize_file(dir_ / "index", kMaxIndexFileSize + 1);
  auto big = vesk_runtime::block_on(ObjectArchiveIndexHelper::load(dir_));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), ZarvyErrorCode::IoError);
}

TEST(IndexNames, OnlyPlainComponentsAreJoined) {
  ObjectArchiveIndex index;
  // An absolute name matters because path joining drops the left side: "/archive" / "/etc" is
  // "/etc".
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc"}) {
    index.data_folder = bad;
    auto r = index.data_dir("/archive");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
    ObjectPackFileInfo info;
    info.name = bad;
    EXPECT_FALSE(pack_path("/archive", info).has_value()) << bad;
  }
  // The explicit length keeps the NUL; without it the string would end at "a", a valid name.
  index.data_folder = std::string("a\0b", 3);
  EXPECT_FALSE(index.data_dir("/archive").has_value());
  // Only a name that is exactly "." or ".." is refused for its dots; within a longer name they are
  // allowed.
  index.data_folder = "data..1";
  EXPECT_EQ(*index.data_dir("/archive"), "/archive/data..1");
  index.data_folder.reset();
  EXPECT_EQ(*index.data_dir("/archive"), "/archive");
}

TEST(UniMeta, ReadsTheWritersFormAndWritesItBack) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(t::uni_meta(2, 3).dump());
  const std::string chunk = t::chunk_entry("key").id.to_string();
  // `extra` is an unknown key: reading skips it, and the written form must not contain it.
  j["key_data"].push_back({{"local_path", "etc/x"}, {"data_type", "Dir"}, {"chunk_id", chunk}, {"extra", 1}});
  auto m = ObjectArchiveMeta::from_json_value(j);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->object.meta.data.chunks.count, 3u);
  ASSERT_EQ(m->key_data.size(), 1u);
  EXPECT_EQ(m->key_data[0].data_type, KeyDataType::Dir);
  const std::string written = m->encode_json().dump();
  EXPECT_EQ(written.rfind(R"({"object":{"meta":{"data":{"objects":{"count":2,"bytes":20},"chunks":{"count":3,)", 0), 0u)
      << written;
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(*ObjectArchiveMeta::from_json_value(m->encode_json()), *m);
  EXPECT_EQ(ObjectArchiveDataMeta().encode_json().dump(), R"({"count":0,"bytes":0})");

  auto missing = j;
  missing["object"]["meta"]["error"].erase("chunks");
  auto r = ObjectArchiveMeta::from_json_value(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg().find("object.meta.error: missing field `chunks`"), std::string::npos) << r.error().msg();
  auto negative = j;
  negative["object"]["meta"]["data"]["objects"]["bytes"] = -1;
  EXPECT_FALSE(ObjectArchiveMeta::from_json_value(negative).has_value());
  auto bad_type = j;
  // The enum texts are matched with case, so "dir" is not "Dir".
  bad_type["key_data"][0]["data_type"] = "dir";
  EXPECT_FALSE(ObjectArchiveMeta::from_json_value(bad_type).has_value());
}

}  // namespace
}  // namespace vesk_backup
