/*
 * Checks member order, errors nested in both JSON document types, and the compact text of bad
 * UTF-8.
 */
#include "vesk_base/codec/json_codec.h"

#include <gtest/gtest.h>

namespace vesk_base {
namespace {

TEST(JsonCodec, HelperOrdersMembersByName) {
  auto j = JsonCodecHelper::encode_value({{"msg", "m"}, {"code", "4"}, {"b", 1}});
  EXPECT_EQ(json_compact_text(j), R"({"b":1,"code":"4","msg":"m"})");
  EXPECT_EQ(json_compact_text(JsonCodecHelper::encode_value({})), "{}");
}

TEST(JsonCodec, ErrorIsWrittenAsItsObjectInsideDocuments) {
  static_assert(JsonCodec<ZarvyError>);
  // An empty message is still written, as "msg":"".
  ZarvyError e(ZarvyErrorCode::meta_error(3), "");
  nlohmann::json doc = {{"err", e}};
  EXPECT_EQ(doc.dump(), R"({"err":{"code":"5003","msg":""}})");
  // The ordered document keeps z before err; sorting by name would swap them.
  nlohmann::ordered_json odoc = {{"z", 1}, {"err", ZarvyError(ZarvyErrorCode::NotFound, "gone")}};
  EXPECT_EQ(json_compact_text(odoc), R"({"z":1,"err":{"code":"4","msg":"gone"}})");
  EXPECT_EQ(json_compact_text(e.encode_json()), e.encode_string());
}

TEST(JsonCodec, CompactTextNeverThrowsOnBadUtf8) {
  nlohmann::ordered_json j = {{"msg", std::string("a\xFF")}};
  // The lone byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(json_compact_text(j), "{\"msg\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vesk_base
