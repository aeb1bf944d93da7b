#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {
namespace {

template <class T>
std::string read_failure(const nlohmann::json& j) {
  try {
    (void)j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(IdJsonTest, WrittenAsTextAndReadBack) {
  const ChunkId chunk = *ChunkId::calculate_sync(Bytes(9, 9));
  const HashValue hash = hash_data("abc");
  ObjectId::Array dev_bytes = chunk.as_array();
  dev_bytes[0] = 0x44;
  const DeviceId dev = *DeviceId::try_from(ObjectId(dev_bytes));

  nlohmann::json j = {{"chunk", chunk}, {"hash", hash}, {"id", chunk.as_object_id()}, {"dev", dev}};
  EXPECT_EQ(j["chunk"], chunk.to_string());
  EXPECT_EQ(j["hash"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(j["id"], chunk.to_string());
  EXPECT_EQ(j["dev"], dev.to_string());

  const nlohmann::json back = nlohmann::json::parse(j.dump());
  EXPECT_EQ(back["chunk"].get<ChunkId>(), chunk);
  EXPECT_EQ(back["hash"].get<HashValue>(), hash);
  EXPECT_EQ(back["id"].get<ObjectId>(), chunk.as_object_id());
  EXPECT_EQ(back["dev"].get<DeviceId>(), dev);
  nlohmann::ordered_json o = {{"h", hash}};
  EXPECT_EQ(o["h"].get<HashValue>(), hash);
}

TEST(IdJsonTest, ReaderFailures) {
  const nlohmann::json five = 5;
  EXPECT_NE(read_failure<ChunkId>(five).find("encoded string value error"), std::string::npos);
  EXPECT_NE(read_failure<HashValue>(five).find("encoded string value error"), std::string::npos);
  EXPECT_NE(read_failure<DeviceId>(five).find("encoded string value error"), std::string::npos);
  EXPECT_NE(read_failure<ObjectId>(five).find("an ObjectId"), std::string::npos);

  const std::string xyz_err = read_failure<HashValue>(nlohmann::json("xyz"));
  EXPECT_NE(xyz_err.find("invalid string value: xyz, err: (InvalidFormat, convert base58 str to hashvalue failed"),
            std::string::npos)
      << xyz_err;

  // An object id reports the parser's error text and nothing else.
  const std::string bad36 = std::string(24, 'a') + "-" + std::string(24, 'a');
  auto parsed = ObjectId::from_str(bad36);
  ASSERT_FALSE(parsed.has_value());
  const std::string id_err = read_failure<ObjectId>(nlohmann::json(bad36));
  EXPECT_NE(id_err.find(parsed.error().to_string()), std::string::npos) << id_err;
  EXPECT_EQ(id_err.find("invalid string value"), std::string::npos) << id_err;

  // A typed id refuses an id of another type.
  const ChunkId chunk = *ChunkId::calculate_sync(Bytes(1, 1));
  EXPECT_NE(read_failure<DeviceId>(nlohmann::json(chunk.to_string())).find("mismatch obj_type_code"), std::string::npos);
}

}  // namespace
}  // namespace vesk_base
