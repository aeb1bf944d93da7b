#include "vesk_core/app/dec_app.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_core/app/system.h"

namespace vesk_core {
namespace {

using namespace vesk_base;
using ::testing::StartsWith;

ObjectId fill_id(uint8_t b) {
  ObjectId::Array a;
  a.fill(b);
  return ObjectId(a);
}

DecApp app_with(std::vector<std::string> keys) {
  DecApp app = DecAppObj::create(fill_id(0x11), "demo");
  uint8_t n = 0;
  for (auto& k : keys) app.body->content.source[k] = fill_id(++n);
  return app;
}

TEST(DecAppObjTest, CreateAndGenerateIdDependOnOwnerAndNameAlone) {
  DecApp app = DecAppObj::create(fill_id(0x11), "demo");
  EXPECT_FALSE(app.desc.create_time.has_value());
  EXPECT_EQ(app.desc.owner, fill_id(0x11));
  EXPECT_EQ(DecAppObj::name(app), "demo");
  ASSERT_TRUE(app.body.has_value());
  // Fixed: computed apart from this code, so every process and device agrees.
  EXPECT_EQ(DecAppObj::generate_id(fill_id(0x11), "demo")->to_string(), "9tGpLNnSpgx12WSdCM5JHBjbwfVeen1M45DeMXsWtWXf");
  EXPECT_EQ(*DecAppObj::generate_id(fill_id(0x11), "demo"), *app.desc.calculate_id());
  EXPECT_NE(*DecAppObj::generate_id(fill_id(0x12), "demo"), *app.desc.calculate_id());
  EXPECT_NE(*DecAppObj::generate_id(fill_id(0x11), "demo2"), *app.desc.calculate_id());
  // A name too long for a description is an error, not a crash.
  EXPECT_FALSE(DecAppObj::generate_id(ObjectId(), std::string(70000, 'a')).has_value());
}

TEST(DecAppObjTest, SystemAppIdIsFixedAndLoggedOnce) {
  EXPECT_EQ(SystemDecApp::gen_system_dec_id().to_string(), "9tGpLNnTaM2XBrkaEVicxu8bLewAu9Dqz3QF2NkxCeF6");
  log::ScopedCapture cap;
  const ObjectId& first = get_system_dec_app();
  const ObjectId& again = get_system_dec_app();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first, SystemDecApp::gen_system_dec_id().object_id());
  EXPECT_EQ(cap.sink().messages(log::Level::Info, "vesk_core::app::system"),
            std::vector<std::string>{"init system dec app id: 9tGpLNnTaM2XBrkaEVicxu8bLewAu9Dqz3QF2NkxCeF6"});
}

TEST(DecAppObjTest, FindVersionChoosesTheHighestMatch) {
  struct Case {
    std::vector<std::string> keys;
    std::string_view req;
    std::optional<std::string_view> pre;
    std::string_view key;      // empty: NotFound
    std::string_view version;
  };
  const Case cases[] = {
      {{"1.0.0", "1.0.2", "1.1.0-beta"}, "^1.0", std::nullopt, "1.0.2", "1.0.2"},
      {{"1.0.0", "1.0.2", "1.1.0-beta"}, ">=1.1.0-beta", std::nullopt, "1.1.0-beta", "1.1.0-beta"},
      {{"1.0.0.3", "1.0.2"}, "*", std::nullopt, "1.0.0.3", "1.0.3"},
      {{"1.0.5+preview", "1.0.4"}, "*", std::nullopt, "1.0.4", "1.0.4"},
      {{"1.0.5+preview", "1.0.4"}, "*", "preview", "1.0.5+preview", "1.0.5"},
      {{"1.0.5+preview", "1.0.4"}, "*", "beta", "1.0.4", "1.0.4"},
      {{"2.0.0", "1.9.9", "1.10.0"}, "<2", std::nullopt, "1.10.0", "1.10.0"},
      {{"0.2.9", "0.3.0", "0.2.3"}, "^0.2.3", std::nullopt, "0.2.9", "0.2.9"},
      {{"1.0.0-rc.1", "1.0.0-beta.11", "1.0.0-beta.2"}, ">=1.0.0-beta", std::nullopt, "1.0.0-rc.1", "1.0.0-rc.1"},
      // The same version twice (a four-number key and its fixed form): one of them, never an error.
      {{"1.0.0.7", "1.0.7"}, "=1.0.7", std::nullopt, "*", "1.0.7"},
      {{"1.0.0", "1.0.2"}, ">=2", std::nullopt, "", ""},
      {{}, "*", std::nullopt, "", ""},
      {{"1.1.0-beta"}, "*", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    DecApp app = app_with(c.keys);
    auto r = DecAppObj::find_version(app, c.req, c.pre);
    const std::string label = std::string(c.req) + " over " + ::testing::PrintToString(c.keys);
    if (c.key.empty()) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound) << label;
      EXPECT_THAT(r.error().msg(), StartsWith("no matching semver found for app: id=")) << label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().to_string();
    if (c.key != "*") {
      EXPECT_EQ(r->source_key, c.key) << label;
    }
    EXPECT_EQ(r->version, c.version) << label;
    EXPECT_EQ(*DecAppObj::find_source(app, r->source_key), app.body->content.source.at(r->source_key));
  }
}

TEST(DecAppObjTest, FindVersionFailuresCarryTheLoggedText) {
  log::ScopedCapture cap;
  DecApp app = app_with({"1.0.0", "latest-build", "1.0.2"});
  const std::string id = app.desc.calculate_id()->to_string();
  for (std::string_view req : {"*", "^1.0", ">=0.0.0"}) {
    auto r = DecAppObj::find_version(app, req, "preview");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
    EXPECT_THAT(r.error().msg(), StartsWith("invalid semver string! id=" + id +
                                            ", name=demo, value=latest-build, pre=Some(\"preview\"), "));
  }
  // A bad requirement fails before any key is read.
  auto bad = DecAppObj::find_version(app, ">>1", std::nullopt);
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_THAT(bad.error().msg(), StartsWith("invalid semver request string! id=" + id + ", name=demo, value=>>1, pre=None, "));
  const auto errors = cap.sink().messages(log::Level::Error, "vesk_core::app::dec_app");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.back(), bad.error().msg());

  cap.sink().clear();
  DecApp ok = app_with({"1.0.0"});
  ASSERT_TRUE(DecAppObj::find_version(ok, "^1", std::nullopt).has_value());
  EXPECT_EQ(cap.sink().messages(log::Level::Info, "vesk_core::app::dec_app"),
            std::vector<std::string>{"app version matched: id=" + ok.desc.calculate_id()->to_string() +
                                     ", name=demo, req=^1, got=1.0.0, prev=None"});
  auto none = DecAppObj::find_version(ok, "^2", std::nullopt);
  EXPECT_EQ(cap.sink().messages(log::Level::Warn, "vesk_core::app::dec_app"),
            std::vector<std::string>{none.error().msg()});
}

TEST(DecAppObjTest, FindSourceAndTagAreExactLookups) {
  DecApp app = app_with({"1.0.0"});
  app.body->content.tags["latest"] = "1.0.0";
  log::ScopedCapture cap;
  EXPECT_EQ(*DecAppObj::find_source(app, "1.0.0"), fill_id(1));
  EXPECT_EQ(*DecAppObj::find_tag(app, "latest"), "1.0.0");
  for (auto r : {DecAppObj::find_source(app, "1.0").error(), DecAppObj::find_source(app, "1.0.0 ").error(),
                 DecAppObj::find_tag(app, "Latest").error(), DecAppObj::find_tag(app, "").error()}) {
    EXPECT_EQ(r.code(), ZarvyErrorCode::NotFound);
    EXPECT_EQ(r.msg(), "");
  }
  EXPECT_TRUE(cap.sink().records().empty());

  // An app decoded without a body: every lookup fails, none crashes.
  DecApp bare = app;
  bare.body.reset();
  EXPECT_THAT(DecAppObj::find_version(bare, "*", std::nullopt).error().msg(),
              StartsWith("expect obj_type 400 body failed, msg:"));
  EXPECT_FALSE(DecAppObj::find_source(bare, "1.0.0").has_value());
  EXPECT_FALSE(DecAppObj::find_tag(bare, "latest").has_value());
}

}  // namespace
}  // namespace vesk_core
