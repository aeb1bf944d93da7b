// The app object contents and whole objects: byte vectors, ids computed apart from our code
// (SHA-256 over the hash form, by hand), and the decode rules of their Protocol Buffers frame.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/any_named_object.h"

namespace vesk_base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Bytes h(std::string_view hex) { return *hex_decode(hex); }
std::string hx(ByteSpan b) { return hex_encode(b); }
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes varint(size_t n) {
  Bytes out;
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<uint8_t>(n | 0x80));
  out.push_back(static_cast<uint8_t>(n));
  return out;
}

template <class T>
Bytes encode(const T& v) {
  auto n = v.raw_measure();
  EXPECT_TRUE(n.has_value());
  Bytes out(*n);
  auto rest = v.raw_encode(out);
  EXPECT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  return out;
}

// The system app's id: owner all zeros, id "vesk-system-service", description format 1.
constexpr std::string_view kSystemAppHex = "840000000089a482f9718f7e35faec8f5641a1ceaf2b8204c122a7fade921b2d";
constexpr std::string_view kSystemAppText = "9tGpLNnTaM2XBrkaEVicxu8bLewAu9Dqz3QF2NkxCeF6";
ObjectId system_app() { return *ObjectId::clone_from_slice(h(kSystemAppHex)); }
ObjectId fill_id(uint8_t b) {
  ObjectId::Array a;
  a.fill(b);
  return ObjectId(a);
}

DecApp make_dec_app(ObjectId owner, std::string id) {
  DecApp app;
  app.desc.desc_content.id = std::move(id);
  app.desc.owner = owner;
  app.body.emplace();
  return app;
}

AppStatus make_status(ObjectId app, std::string version, uint8_t status, uint64_t update_time) {
  AppStatus s;
  s.desc.desc_content.id = app;
  s.desc.owner = ObjectId();
  s.body.emplace();
  s.body->content = AppStatusContent{std::move(version), status};
  s.body->update_time = update_time;
  return s;
}

TEST(AppObjects, DecAppDescriptionBytesAndId) {
  DecAppDescContent c{"vesk-system-service"};
  EXPECT_EQ(hx(encode(c)), "0a13" + hx(str("vesk-system-service")));
  DecApp app = make_dec_app(ObjectId(), "vesk-system-service");
  auto desc = app.desc.to_vec();
  ASSERT_TRUE(desc.has_value());
  // Header 0190 0800, the zero owner, version 0, format 1, 21 content bytes.
  EXPECT_EQ(hx(*desc), "01900800" + std::string(64, '0') + "00010015" + hx(encode(c)));
  EXPECT_EQ(app.desc.calculate_id()->to_string(), kSystemAppText);
  EXPECT_EQ(hx(app.desc.calculate_id()->as_slice()), kSystemAppHex);

  // Another owner or another name gives another id.
  EXPECT_EQ(make_dec_app(fill_id(0x11), "demo").desc.calculate_id()->to_string(),
            "9tGpLNnSpgx12WSdCM5JHBjbwfVeen1M45DeMXsWtWXf");
  EXPECT_NE(*make_dec_app(ObjectId(), "demo").desc.calculate_id(), *make_dec_app(fill_id(0x11), "demo").desc.calculate_id());

  // An empty name writes nothing; zero bytes read back as the empty name.
  EXPECT_TRUE(encode(DecAppDescContent{}).empty());
  auto empty = DecAppDescContent::raw_decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->first.id, "");
}

TEST(AppObjects, DecAppBodyBytesAndDecodeRules) {
  const ObjectId pkg = fill_id(0x22);
  DecAppContent c;
  c.source["1.0.3"] = pkg;
  c.tags["latest"] = "1.0.3";
  c.icon = "";
  const Bytes bytes = encode(c);
  // source item (0A 29: key "1.0.3", 32-byte value), icon present though empty (1A 00), tags item.
  EXPECT_EQ(hx(bytes), "0a29" "0a05" + hx(str("1.0.3")) + "1220" + hx(pkg.as_slice()) + "1a00" "2a0f" "0a06" +
                           hx(str("latest")) + "1205" + hx(str("1.0.3")));
  auto back = DecAppContent::raw_decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, c);
  EXPECT_TRUE(back->second.empty());

  // Two items of one key: the second wins, and the first's bytes are left over as the rest.
  const Bytes item1 = cat({h("0a25" "0a0161" "1220"), fill_id(1).to_vec()});
  const Bytes item2 = cat({h("0a25" "0a0161" "1220"), fill_id(2).to_vec()});
  Bytes twice = cat({item1, item2});
  auto dup = DecAppContent::raw_decode(twice);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->first.source.at("a"), fill_id(2));
  EXPECT_EQ(dup->second.size(), 0u);  // both items are in the message, so both are measured

  // An unknown field is skipped and comes back as the rest.
  Bytes unknown = cat({bytes, h("f80101")});  // field 31, varint 1
  auto u = DecAppContent::raw_decode(unknown);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->first, c);
  EXPECT_EQ(u->second.size(), 3u);

  // A 31-byte package id, a malformed message and a short buffer.
  Bytes short_id = h("0a24" "0a0161" "121f");
  short_id.resize(short_id.size() + 31, 7);
  EXPECT_EQ(DecAppContent::raw_decode(short_id).error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_THAT(DecAppContent::raw_decode(short_id).error().msg(), HasSubstr("invalid buf len for ObjectId: len=31"));
  log::ScopedCapture cap;
  auto bad = DecAppContent::raw_decode(h("0a05ff"));
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::Failed);
  EXPECT_THAT(bad.error().msg(), StartsWith("raw_encode failed.err "));
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_core::app::dec_app").size(), 1u);
  Bytes small(bytes.size() - 1);
  auto full = c.raw_encode(small);
  EXPECT_EQ(full.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(full.error().msg(), fmt::format("raw_encode failed.err {} except {}", small.size(), bytes.size()));
  // A string that is not UTF-8 is refused.
  EXPECT_EQ(DecAppContent::raw_decode(h("1a02c328")).error().code(), ZarvyErrorCode::Failed);
}

TEST(AppObjects, AppStatusBytesAndStatusByte) {
  EXPECT_EQ(hx(encode(AppStatusDescContent{system_app()})), "0a20" + std::string(kSystemAppHex));
  EXPECT_EQ(hx(encode(AppStatusContent{"1.0.3", 1})), "0a05" + hx(str("1.0.3")) + "1001");
  EXPECT_EQ(hx(encode(AppStatusContent{"1.0.3", 0})), "0a05" + hx(str("1.0.3")));
  EXPECT_TRUE(encode(AppStatusContent{}).empty());

  // The status is read by its low 8 bits; the rest measures the field as it stood.
  struct Case {
    std::string_view hex;
    uint8_t status;
    size_t rest;
  };
  // A repeated version keeps the later one, and an unknown field is stepped over.
  const Case cases[] = {{"", 0, 0}, {"1002", 2, 0}, {"108102", 1, 0}, {"108002", 0, 0}, {"1000", 0, 2},
                        {"10ffffffff1f", 0xff, 0}, {"0a01310a01321001", 1, 3}, {"0a0131f801011001", 1, 3}};
  for (const auto& c : cases) {
    auto r = AppStatusContent::raw_decode(h(c.hex));
    ASSERT_TRUE(r.has_value()) << c.hex;
    EXPECT_EQ(r->first.status, c.status) << c.hex;
    EXPECT_EQ(r->second.size(), c.rest) << c.hex;
  }

  // The description must hold exactly 32 bytes, an absent field included.
  struct Bad {
    std::string_view hex;
    std::string_view msg;
  };
  const Bad bad[] = {{"", "invalid len 0"}, {"0a03010203", "invalid len 3"}};
  for (const auto& b : bad) {
    auto r = AppStatusDescContent::raw_decode(h(b.hex));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
    EXPECT_THAT(r.error().msg(), HasSubstr(b.msg));
  }
}

TEST(AppObjects, WholeAppStatusBytesIdAndAnyContainer) {
  const AppStatus s = make_status(system_app(), "1.0.3", 1, 0x0102030405060708);
  auto bytes = s.to_vec();
  ASSERT_TRUE(bytes.has_value());
  const std::string expect = "01910802" + std::string(64, '0') + "00010022" "0a20" + std::string(kSystemAppHex) +
                             "00" "0102030405060708" "0001" "09" "0a05" + hx(str("1.0.3")) + "1001";
  EXPECT_EQ(hx(*bytes), expect);
  EXPECT_EQ(s.desc.calculate_id()->to_string(), "9tGpLNnHCrAQyUzoynG82DRuwSXrHMwaRH7ytwydyV1W");
  // Version and status live in the body: they leave the id alone.
  EXPECT_EQ(*make_status(system_app(), "2.0.0", 0, 9).desc.calculate_id(), *s.desc.calculate_id());

  auto any = AnyNamedObject::raw_decode(*bytes);
  ASSERT_TRUE(any.has_value()) << any.error().to_string();
  const auto* typed = std::get_if<AppStatus>(&any->first.value());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, s);
  EXPECT_EQ(*any->first.calculate_id(), *s.desc.calculate_id());
  EXPECT_EQ(*any->first.to_vec(), *bytes);
}

TEST(AppObjects, AppListBodyIsSortedAndKeepsOneEntryPerApp) {
  AppListDescContent d{"list", "app"};
  EXPECT_EQ(hx(encode(d)), "0a04" + hx(str("list")) + "1203" + hx(str("app")));
  EXPECT_EQ(hx(encode(AppListDescContent{"list", ""})), "0a04" + hx(str("list")));
  AppList list;
  list.desc.desc_content = d;
  list.desc.owner = ObjectId();
  EXPECT_EQ(list.desc.calculate_id()->to_string(), "9tGpLNnRcT1BnCxjdCfheqGc7pPwjCMNLuywqp2jkvgi");

  const DecAppId a = *DecAppId::try_from(fill_id(0x01));
  const DecAppId b = *DecAppId::try_from(fill_id(0x02));
  AppListContent one;
  AppListContent two;
  one.source.insert_or_assign(b, make_status(b, "2", 0, 5));
  one.source.insert_or_assign(a, make_status(a, "1", 1, 5));
  two.source.insert_or_assign(a, make_status(a, "1", 1, 5));
  two.source.insert_or_assign(b, make_status(b, "2", 0, 5));
  const Bytes bytes = encode(one);
  EXPECT_EQ(bytes, encode(two));
  const Bytes sa = *make_status(a, "1", 1, 5).to_vec();
  const Bytes sb = *make_status(b, "2", 0, 5).to_vec();
  auto item = [](const DecAppId& id, const Bytes& st) {
    return cat({h("0a"), varint(34 + 1 + varint(st.size()).size() + st.size()), h("0a20"), id.object_id().to_vec(),
                h("12"), varint(st.size()), st});
  };
  EXPECT_EQ(hx(bytes), hx(cat({item(a, sa), item(b, sb)})));

  auto back = AppListContent::raw_decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, one);
  // A field the list does not know is stepped over.
  auto with_unknown = AppListContent::raw_decode(cat({h("1801"), bytes}));
  ASSERT_TRUE(with_unknown.has_value()) << with_unknown.error().to_string();
  EXPECT_EQ(with_unknown->first, one);

  // Out of order and repeated: sorted, the later item kept, the replaced one named in the log.
  log::ScopedCapture cap;
  const Bytes sa2 = *make_status(a, "1.1", 1, 6).to_vec();
  auto mixed = AppListContent::raw_decode(cat({item(b, sb), item(a, sa), item(a, sa2)}));
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  ASSERT_EQ(mixed->first.source.size(), 2u);
  EXPECT_EQ(mixed->first.source.begin()->first, a);
  EXPECT_EQ(mixed->first.source.find(a)->body->content.version, "1.1");
  EXPECT_EQ(mixed->first.source.find(b)->body->content.version, "2");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_core::app::app_list"),
            std::vector<std::string>{"decode AppListContent source but got repeated item: " +
                                     make_status(a, "1", 1, 5).desc.calculate_id()->to_string()});

  // Empty: nothing written, nothing read.
  EXPECT_TRUE(encode(AppListContent{}).empty());
  EXPECT_TRUE(AppListContent::raw_decode({})->first.source.empty());
}

TEST(AppObjects, AppListItemFailures) {
  const DecAppId a = *DecAppId::try_from(fill_id(0x01));
  const Bytes st = *make_status(a, "1", 1, 5).to_vec();
  struct Case {
    std::string name;
    Bytes bytes;
    ZarvyErrorCode code;
  };
  Bytes device_id = fill_id(0x44).to_vec();
  device_id[0] = 0x40 | (1 << 2);  // a Device id
  const Case cases[] = {
      {"status not an object", cat({h("0a26" "0a20"), fill_id(1).to_vec(), h("1202abcd")}), ZarvyErrorCode::OutOfLimit},
      {"id of another type", cat({h("0a"), {static_cast<uint8_t>(36 + st.size())}, h("0a20"), device_id, h("12"),
                                  {static_cast<uint8_t>(st.size())}, st}),
       ZarvyErrorCode::InvalidParam},
      {"id too short", cat({h("0a"), {static_cast<uint8_t>(5 + st.size())}, h("0a01aa12"),
                            {static_cast<uint8_t>(st.size())}, st}),
       ZarvyErrorCode::OutOfLimit},
      // A length beyond the bytes left is refused by the reader, before anything is kept.
      {"item length past the end", h("0aff7f0a20"), ZarvyErrorCode::Failed},
  };
  for (const auto& c : cases) {
    auto r = AppListContent::raw_decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code().tag(), c.code.tag()) << c.name << ": " << r.error().to_string();
  }
  // A malformed message reports as such even behind an item that does not convert.
  EXPECT_EQ(AppListContent::raw_decode(cat({cases[0].bytes, h("0a05")})).error().code(), ZarvyErrorCode::Failed);
}

TEST(AppObjects, NftListDescriptionBytesAndOrder) {
  EXPECT_TRUE(encode(NFTListDescContent{}).empty());
  FileDesc f1;
  f1.desc_content.len = 5;
  f1.desc_content.hash = HashValue(std::array<uint8_t, 32>{});
  std::array<uint8_t, 32> ab;
  ab.fill(0xab);
  f1.desc_content.hash = HashValue(ab);
  FileDesc f2 = f1;
  f2.desc_content.len = 6;
  f2.owner = fill_id(0x33);
  NFTListDescContent one;
  one.nft_list = {f1};
  const std::string f1_hex = "0008000000000028" "0000000000000005" + std::string(64, 'a').replace(0, 64, hx(ab));
  EXPECT_EQ(hx(encode(one)), "0a320a30" + f1_hex);

  NFTList list;
  list.desc.desc_content = one;
  list.desc.owner = ObjectId();
  EXPECT_EQ(list.desc.calculate_id()->to_string(), "9tGpLNnKEgdnUF3u3rSpkJVdcGwoQveFVVWknMu3BoiW");
  auto desc = list.desc.to_vec();
  ASSERT_TRUE(desc.has_value());
  // Format 0 although the content is a protobuf message.
  EXPECT_EQ(hx(*desc).substr(0, 8 + 64 + 8), "01f40800" + std::string(64, '0') + "00000034");

  NFTListDescContent two;
  two.nft_list = {f2, f1};
  auto back = NFTListDescContent::raw_decode(encode(two));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, two);
  // An element that is no File description fails the whole content.
  EXPECT_FALSE(NFTListDescContent::raw_decode(h("0a040a020001")).has_value());
}

TEST(AppObjects, WholeObjectsDecodeTypedThroughTheAnyContainer) {
  DecApp app = make_dec_app(ObjectId(), "vesk-system-service");
  app.body->content.source["1.0.3"] = fill_id(0x22);
  app.body->update_time = 7;
  AppList list;
  list.desc.desc_content = AppListDescContent{"list", "app"};
  list.desc.owner = ObjectId();
  list.body.emplace();
  list.body->update_time = 3;
  const DecAppId sys = *DecAppId::try_from(system_app());
  list.body->content.source.insert_or_assign(sys, make_status(sys, "1.0.3", 1, 3));
  NFTList nft;
  nft.desc.owner = ObjectId();

  const Bytes app_bytes = *app.to_vec();
  const Bytes list_bytes = *list.to_vec();
  const Bytes nft_bytes = *nft.to_vec();
  // Whole DecApp: header 0190 0802, the description, then the body (flags, time, 00 01, size).
  const std::string zero_owner(64, '0');
  EXPECT_EQ(hx(app_bytes), "01900802" + zero_owner + "00010015" "0a13" + hx(str("vesk-system-service")) +
                               "00" "0000000000000007" "0001" "2b" "0a29" "0a05" + hx(str("1.0.3")) + "1220" +
                               hx(fill_id(0x22).as_slice()));
  EXPECT_EQ(app.desc.calculate_id()->to_string(), kSystemAppText);
  // Whole AppList: one item of 131 bytes (id field, then the 95-byte status), a content of 134
  // bytes, whose size takes the two-byte form 40 86.
  const Bytes st = *make_status(sys, "1.0.3", 1, 3).to_vec();
  ASSERT_EQ(st.size(), 95u);
  EXPECT_EQ(hx(list_bytes), "01920802" + zero_owner + "0001000b" "0a04" + hx(str("list")) + "1203" + hx(str("app")) +
                                "00" "0000000000000003" "0001" "4086" "0a8301" "0a20" + std::string(kSystemAppHex) +
                                "125f" + hx(st));
  EXPECT_EQ(list.desc.calculate_id()->to_string(), "9tGpLNnRcT1BnCxjdCfheqGc7pPwjCMNLuywqp2jkvgi");
  EXPECT_EQ(hx(nft_bytes), "01f40800" + std::string(64, '0') + "00000000");

  struct Case {
    const Bytes* bytes;
    size_t index;
    ObjectId id;
  };
  const Case cases[] = {{&app_bytes, 3, *app.desc.calculate_id()},
                        {&list_bytes, 5, *list.desc.calculate_id()},
                        {&nft_bytes, 6, *nft.desc.calculate_id()}};
  for (const auto& c : cases) {
    auto any = AnyNamedObject::raw_decode(*c.bytes);
    ASSERT_TRUE(any.has_value()) << any.error().to_string();
    EXPECT_EQ(any->first.value().index(), c.index);
    EXPECT_EQ(*any->first.calculate_id(), c.id);
    EXPECT_EQ(*any->first.to_vec(), *c.bytes);
  }
  EXPECT_EQ(std::get<DecApp>(AnyNamedObject::raw_decode(app_bytes)->first.value()), app);
  EXPECT_EQ(std::get<AppList>(AnyNamedObject::raw_decode(list_bytes)->first.value()), list);

  // A malformed content fails the typed reading, named by its step.
  log::ScopedCapture cap;
  Bytes broken = app_bytes;
  broken[4 + 32 + 4] = 0xff;  // the description's first content byte: an invalid tag
  EXPECT_FALSE(AnyNamedObject::raw_decode(broken).has_value());
  EXPECT_THAT(cap.sink().messages(log::Level::Error, "vesk_base::objects::any").at(0),
              StartsWith("AnyNamedObject::raw_decode/dec_app error:"));
}

TEST(AppObjects, UpdateTimeNeverGoesBack) {
  log::ScopedCapture cap;
  ObjectMutBody<AppListContent, AppListType> body;
  body.update_time = 100;
  body.increase_update_time(150);
  EXPECT_EQ(body.update_time, 150u);
  body.increase_update_time(150);
  EXPECT_EQ(body.update_time, 150u);
  EXPECT_TRUE(cap.sink().messages(log::Level::Warn).empty());
  body.increase_update_time(90);
  EXPECT_EQ(body.update_time, 151u);
  EXPECT_EQ(cap.sink().messages(log::Level::Warn, "vesk_base::objects::object"),
            std::vector<std::string>{"object body new time is older than current time! now=90, cur=150"});
}

}  // namespace
}  // namespace vesk_base
