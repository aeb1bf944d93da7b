#include "vesk_core/app/app_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_core/app/app_status.h"

namespace vesk_core {
namespace {

using namespace vesk_base;

ObjectId fill_id(uint8_t b) {
  ObjectId::Array a;
  a.fill(b);
  return ObjectId(a);
}
DecAppId app(uint8_t b) { return *DecAppId::try_from(fill_id(b)); }

TEST(AppListObjTest, GenerateIdFollowsOwnerIdAndCategory) {
  const ObjectId owner;
  AppList list = AppListObj::create(owner, "list", "app");
  EXPECT_FALSE(list.desc.create_time.has_value());
  EXPECT_EQ(AppListObj::generate_id(owner, "list", "app")->to_string(), "9tGpLNnRcT1BnCxjdCfheqGc7pPwjCMNLuywqp2jkvgi");
  EXPECT_EQ(*AppListObj::generate_id(owner, "list", "app"), *list.desc.calculate_id());
  EXPECT_NE(*AppListObj::generate_id(owner, "list", "service"), *list.desc.calculate_id());
}

TEST(AppListObjTest, PutKeepsOneEntryPerAppAndNeverMovesTimeBack) {
  log::ScopedCapture cap;
  AppList list = AppListObj::create(ObjectId(), "list", "app");
  list.body->update_time = 1000;
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(ObjectId(), app(2), "1.0.0", true), 2000).has_value());
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(ObjectId(), app(1), "0.1.0", false), 2000).has_value());
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(ObjectId(), app(2), "1.1.0", false), 2500).has_value());
  EXPECT_EQ(list.body->update_time, 2500u);
  const AppStatusMap* m = *AppListObj::app_list(list);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->begin()->first, app(1));
  EXPECT_EQ(*AppStatusObj::version(*m->find(app(2))), "1.1.0");
  EXPECT_FALSE(*AppStatusObj::status(*m->find(app(2))));
  EXPECT_TRUE(cap.sink().messages(log::Level::Warn).empty());

  // A clock behind the stored time: the time moves one step on, with the warning.
  ASSERT_TRUE(AppListObj::put(list, AppStatusObj::create(ObjectId(), app(3), "3", true), 2400).has_value());
  EXPECT_EQ(list.body->update_time, 2501u);
  EXPECT_EQ(cap.sink().messages(log::Level::Warn, "vesk_base::objects::object"),
            std::vector<std::string>{"object body new time is older than current time! now=2400, cur=2500"});

  // Put order does not change the bytes.
  AppList other = AppListObj::create(ObjectId(), "list", "app");
  for (uint8_t b : {3, 1, 2}) {
    ASSERT_TRUE(AppListObj::put(other, (*m->find(app(b))), 1).has_value());
  }
  other.body->update_time = list.body->update_time;
  EXPECT_EQ(*other.to_vec(), *list.to_vec());
}

TEST(AppListObjTest, PutAndReadRefuseWhatTheyCannotHold) {
  AppList bare = AppListObj::create(ObjectId(), "list", "app");
  bare.body.reset();
  EXPECT_FALSE(AppListObj::app_list(bare).has_value());
  EXPECT_FALSE(AppListObj::put(bare, AppStatusObj::create(ObjectId(), app(1), "1", true)).has_value());

  // A status read from outside naming a Device id cannot be keyed by a DecApp id.
  AppList list = AppListObj::create(ObjectId(), "list", "app");
  AppStatus s = AppStatusObj::create(ObjectId(), app(1), "1", true);
  s.desc.desc_content.id.as_mut_slice()[0] = 0x40 | (1 << 2);
  auto r = AppListObj::put(list, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_TRUE((*AppListObj::app_list(list))->empty());
}

TEST(AppStatusObjTest, CreateAndRead) {
  AppStatus on = AppStatusObj::create(fill_id(9), app(1), "1.0.3", true);
  AppStatus off = AppStatusObj::create(fill_id(9), app(1), "2.0.0", false);
  EXPECT_EQ(on.body->content.status, 1);
  EXPECT_EQ(off.body->content.status, 0);
  EXPECT_TRUE(*AppStatusObj::status(on));
  EXPECT_EQ(*AppStatusObj::app_id(on), app(1));
  EXPECT_EQ(*on.desc.calculate_id(), *off.desc.calculate_id());
  on.body->content.status = 2;
  EXPECT_FALSE(*AppStatusObj::status(on));
  on.body.reset();
  EXPECT_FALSE(AppStatusObj::version(on).has_value());
  EXPECT_FALSE(AppStatusObj::status(on).has_value());
}

}  // namespace
}  // namespace vesk_core
