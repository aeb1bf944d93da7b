#include "vesk_backup/object_pack/zip/inner_path.h"

#include <gtest/gtest.h>

namespace vesk_backup {
namespace {

using vesk_base::ObjectId;

ObjectId filled(uint8_t (*f)(size_t)) {
  ObjectId::Array b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = f(i);
  return ObjectId(b);
}

// The id whose base36 text ends in `suffix`: the smallest multiple of 36^3 plus the suffix's
// value, above a large base, so the folder is exactly the suffix.
ObjectId ending_in(std::string_view suffix) {
  ObjectId::Array b{};
  b[0] = 0x44;
  uint32_t v = 0;
  for (char c : suffix) v = v * 36 + static_cast<uint32_t>(c >= 'a' ? c - 'a' + 10 : c - '0');
  // b as a big number is 0x44 << 248; add the difference to the next multiple of 46656 and v.
  uint64_t rem = 0;
  for (uint8_t byte : b) rem = (rem * 256 + byte) % 46656;
  uint64_t add = (46656 - rem) % 46656 + v;
  for (size_t i = b.size(); i-- > 0 && add != 0;) {
    add += b[i];
    b[i] = static_cast<uint8_t>(add & 0xff);
    add >>= 8;
  }
  return ObjectId(b);
}

TEST(ZipInnerPath, NamesAndReadsBack) {
  struct Case {
    ObjectId id;
    std::string name;  // empty: only the folder is checked
    std::string folder;
  };
  const Case cases[] = {
      {filled([](size_t i) { return static_cast<uint8_t>(i); }), "34v/04kt6yh5gguqfu8e93hara9xtyf5l309wcar43f213wip", "34v"},
      {filled([](size_t) { return uint8_t{0xff}; }), "", "tof"},
      {filled([](size_t) { return uint8_t{0}; }), "000/" + std::string(29, '0'), "000"},
      {ending_in("con"), "", "con_"},
      {ending_in("aux"), "", "aux_"},
      {ending_in("nul"), "", "nul_"},
      {ending_in("prn"), "", "prn_"},
      {ending_in("cox"), "", "cox"},
      {ending_in("coo"), "", "coo"},
  };
  for (const Case& c : cases) {
    const std::string name = ZipObjectPackWriter::zip_inner_path(c.id);
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_EQ(name.substr(0, name.find('/')), c.folder) << name;
    auto back = zip_inner_path_to_id(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, c.id) << name;
  }
}

TEST(ZipInnerPath, RefusesNamesThatAreNoIds) {
  const std::string good = ZipObjectPackWriter::zip_inner_path(ending_in("abc"));
  const std::string_view bad[] = {
      "04kt6yh5gguqfu8e93hara9xtyf5l309wcar43f213wip34v",  // no slash
      "34v/04kt6yh5gguqfu8e93hara9/xtyf5l309wcar43f213wip",  // two slashes
      "34v/",                                                // a directory entry
      "34v/04kt6yh5gguqfu8e93hara9xtyf5l309wcar43f213wi!",   // outside the alphabet
  };
  for (std::string_view name : bad) {
    auto r = zip_inner_path_to_id(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg().rfind("invalid zip inner file name! name=", 0), 0u) << r.error().msg();
  }
  // A huge name is refused without the big-number conversion.
  auto r = zip_inner_path_to_id("abc/" + std::string(60000, '1'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg().find("len unmatch"), std::string::npos);
  EXPECT_TRUE(zip_inner_path_to_id(good).has_value());
}

}  // namespace
}  // namespace vesk_backup
