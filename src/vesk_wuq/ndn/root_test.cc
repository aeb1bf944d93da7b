/*
 * Exercises path splitting, task groups, the two roots and the source filter with no network: fake
 * leaves stand in for transfers, while the groups and roots under test are the real ones. A test
 * sets a leaf's state, speed or bytes, runs a pass by hand through calc_speed() at a time it
 * picks, and then reads the group's sums. What a leaf records in return (closes, the cancel error,
 * its path) shows what the group or root passed down. The order counts: a leaf's state must be set
 * before the pass that is to notice it.
 */
#include "vesk_wuq/ndn/root.h"

#include <gtest/gtest.h>

#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::ndn {
namespace {

// A leaf whose progress the test sets.
template <class Base>
struct FakeTask : Base {
  // Left default-constructed, which a group takes as still running; the leaf ends when a test
  // assigns another state.
  NdnTaskState st;
  NdnTaskControlState control = NdnTaskControlState::Normal;
  uint32_t speed = 0;
  uint64_t bytes = 0;
  std::optional<ZarvyError> canceled_with;
  int closes = 0;
  std::string abs_path;

  NdnTaskState state() const override { return st; }
  NdnTaskControlState control_state() const override { return control; }
  // Keeps the reason for the test to compare. `st` stays as it was, so a cancelled leaf still has
  // to be ended by hand.
  ZarvyResult<NdnTaskControlState> cancel_by_error(ZarvyError e) override {
    canceled_with = e;
    control = NdnTaskControlState::Canceled;
    return control;
  }
  // Counts without ending the leaf, so that a closing group can be seen waiting for its child.
  ZarvyResult<void> close(bool) override {
    ++closes;
    return {};
  }
  uint32_t cur_speed() const override { return speed; }
  uint32_t history_speed() const override { return speed; }
  uint64_t transfered() const override { return bytes; }
  // Ignores the time given, which makes the group's sums exact whatever the passes' distance.
  uint32_t calc_speed(uint64_t) override { return speed; }
};

struct FakeDownload : FakeTask<DownloadTask> {
  std::optional<ZarvyError> on_user_canceled(CanceledDone) override { return std::nullopt; }
  void on_post_add_to_root(const std::string& path) override { abs_path = path; }
};
struct FakeUpload : FakeTask<UploadTask> {
  // The message tells a cancel() handed down by the group from a cancel_by_error() carrying the
  // group's own error.
  ZarvyResult<NdnTaskControlState> cancel() override {
    return cancel_by_error(ZarvyError(ZarvyErrorCode::UserCanceled, "by group"));
  }
};

constexpr uint64_t kSec = 1'000'000;

TEST(TaskPath, SplitsIntoGroupAndName) {
  struct Case {
    const char* path;
    const char* group;
    std::optional<std::string> name;
  };
  // A trailing slash means there is no name, and a doubled slash survives in the group path:
  // "a//b" gives "a//", not "a/".
  for (const Case& c : {Case{"a/b/c", "a/b/", "c"}, Case{"/a/b", "/a/", "b"}, Case{"c", "/", "c"},
                        Case{"a/b/", "a/b/", std::nullopt}, Case{"", "/", std::nullopt},
                        Case{"a//b", "a//", "b"}}) {
    SplitPath s = split_task_path(c.path);
    EXPECT_EQ(s.abs_group_path, c.group) << c.path;
    EXPECT_EQ(s.name, c.name) << c.path;
  }
}

TEST(TaskGroup, SumsChildrenDropsEndedOnesAndFinishesWhenClosed) {
  auto group = *DownloadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock());
  auto a = std::make_shared<FakeDownload>();
  auto b = std::make_shared<FakeDownload>();
  a->speed = 100;
  a->bytes = 1000;
  b->speed = 50;
  b->bytes = 10;
  ASSERT_TRUE(group->add_task("a", a).has_value());
  ASSERT_TRUE(group->add_task(std::nullopt, b).has_value());
  const uint64_t t0 = vesk_base::zarvy_time_now();
  EXPECT_EQ(group->calc_speed(t0 + kSec), 150u);
  EXPECT_EQ(group->transfered(), 1010u);
  EXPECT_EQ(group->cur_speed(), 150u);

  // A child that finished still counts in this pass, and its bytes stay.
  a->st = NdnTaskState::finished();
  EXPECT_EQ(group->calc_speed(t0 + 2 * kSec), 150u);
  // Zeroed after the child left, so the 1010 below can come only from the 1000 the group kept for
  // it plus the 10 of `b`.
  a->bytes = 0;
  EXPECT_EQ(group->calc_speed(t0 + 3 * kSec), 50u);
  EXPECT_EQ(group->transfered(), 1010u);
  // Once it left, its name is forgotten too: the group holds nothing of it any more.
  EXPECT_EQ(group->sub_task("a"), nullptr);
  EXPECT_EQ(group->running_count(), 1u);
  EXPECT_EQ(group->named_count(), 0u);
  EXPECT_EQ(a.use_count(), 1);
  // `b` was added without a name: it counts in the sums, but no path leads to it.
  EXPECT_EQ(group->sub_task("b"), nullptr);
  EXPECT_EQ(group->sub_task(""), group);

  ASSERT_TRUE(group->close(true).has_value());
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(group->state().kind, NdnTaskState::Kind::Running);
  // The state still reads Running while `b` is under way, yet a closing group already refuses
  // newcomers.
  EXPECT_EQ(group->add_task("c", std::make_shared<FakeDownload>()).error().code(),
            ZarvyErrorCode::ErrorState);
  // A child's failure does not become the group's: with its last child ended, the closed group is
  // Finished, keeps the 10 bytes and reports speed 0 although the leaf's own field still says 50.
  b->st = NdnTaskState::failed(ZarvyError(ZarvyErrorCode::Failed));
  (void)group->calc_speed(t0 + 4 * kSec);
  EXPECT_EQ(group->state().kind, NdnTaskState::Kind::Finished);
  EXPECT_EQ(group->transfered(), 1010u);
  EXPECT_EQ(group->cur_speed(), 0u);
  EXPECT_TRUE(group->close(true).has_value());
  EXPECT_EQ(b->closes, 1);

  // With no child to wait for, close() finishes the group by itself, without a pass.
  auto empty = *UploadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock());
  ASSERT_TRUE(empty->close(false).has_value());
  EXPECT_EQ(empty->state().kind, NdnTaskState::Kind::Finished);
}

TEST(TaskGroup, CancelIsPassedDownAndReplacedNamesAreCanceled) {
  auto group = *DownloadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock());
  auto first = std::make_shared<FakeDownload>();
  auto second = std::make_shared<FakeDownload>();
  auto left = std::make_shared<FakeDownload>();
  ASSERT_TRUE(group->add_task("x", first).has_value());
  // The later task takes over the name and the earlier one is cancelled, so one name leads to one
  // task.
  ASSERT_TRUE(group->add_task("x", second).has_value());
  EXPECT_EQ(first->control, NdnTaskControlState::Canceled);
  EXPECT_EQ(group->sub_task("x"), second);
  ASSERT_TRUE(group->add_task("gone", left).has_value());
  left->st = NdnTaskState::finished();
  (void)group->calc_speed(vesk_base::zarvy_time_now() + kSec);

  std::optional<ZarvyError> woken;
  // Nothing to report yet, so the callback is kept and runs on cancel(). Registered after the
  // cancel, as further down, the error comes back directly instead.
  EXPECT_EQ(group->on_user_canceled([&](ZarvyError e) { woken = e; }), std::nullopt);
  EXPECT_EQ(*group->cancel(), NdnTaskControlState::Canceled);
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(woken->code(), ZarvyErrorCode::UserCanceled);
  // The group's own state says Interrupted, while those waiting on it are told UserCanceled.
  EXPECT_EQ(group->state().kind, NdnTaskState::Kind::Error);
  EXPECT_EQ(group->state().error->code(), ZarvyErrorCode::Interrupted);
  EXPECT_EQ(second->canceled_with->msg(), "user canceled");
  EXPECT_FALSE(left->canceled_with.has_value());  // already left: not touched
  EXPECT_EQ(group->on_user_canceled([](ZarvyError) {})->code(), ZarvyErrorCode::UserCanceled);
  EXPECT_EQ(*group->cancel(), NdnTaskControlState::Canceled);

  auto uploads = *UploadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock());
  auto session = std::make_shared<FakeUpload>();
  ASSERT_TRUE(uploads->add_task(std::nullopt, session).has_value());
  // An upload group answers Normal here and goes on; it takes cancel() to end it and its sessions.
  EXPECT_EQ(*uploads->cancel_by_error(ZarvyError(ZarvyErrorCode::Failed)), NdnTaskControlState::Normal);
  EXPECT_EQ(*uploads->cancel(), NdnTaskControlState::Canceled);
  EXPECT_EQ(uploads->state().error->msg(), "cancel invoked");
  EXPECT_EQ(session->canceled_with->msg(), "by group");
  EXPECT_EQ(*uploads->pause(), NdnTaskControlState::Normal);
}

TEST(TaskRoot, AddsUnderPathsAndNamesByCounter) {
  // The counter moves before it is used: seed 41 names the first task 42. The named "x" uses up
  // 43, so the next unnamed task is 44.
  DownloadRoot root(*DownloadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock()), 41);
  auto t = std::make_shared<FakeDownload>();
  EXPECT_EQ(*root.add_task("", t), "/42");
  EXPECT_EQ(t->abs_path, "/42");
  auto named = std::make_shared<FakeDownload>();
  EXPECT_EQ(*root.add_task("app/file/x", named), "app/file/x");
  EXPECT_EQ(*root.add_task("app/file/", t), "app/file/44");  // the counter moved for "x" too
  EXPECT_EQ(root.group()->sub_task("app/file/x"), named);
  // The empty piece is skipped when looking up the group but kept in the path that is reported.
  auto found = *root.makesure_path("app//file/y");
  EXPECT_EQ(found.group, root.group()->sub_task("app/file"));
  EXPECT_EQ(found.abs_path, "app//file/");
  auto replacing = std::make_shared<FakeDownload>();
  EXPECT_EQ(*root.add_task("app/file/x", replacing), "app/file/x");
  EXPECT_EQ(named->control, NdnTaskControlState::Canceled);

  // A closed group takes nothing: the error of the group is the root's.
  (void)root.group()->sub_task("app/file")->close(false);
  EXPECT_EQ(root.add_task("app/file/z", t).error().code(), ZarvyErrorCode::ErrorState);

  UploadRoot up(*UploadGroup::create(HistorySpeedConfig{}, vesk_base::real_clock()), UINT32_MAX);
  auto session = std::make_shared<FakeUpload>();
  EXPECT_EQ(*up.add_task({}, session), (std::vector<std::string>{"/0"}));  // the counter wraps
  (void)up.group()->close(false);
  // Both paths fail on the closed root, and the caller gets Failed rather than the group's
  // ErrorState that a download root hands through.
  EXPECT_EQ(up.add_task({"a/", "b"}, session).error().code(), ZarvyErrorCode::Failed);

  auto roots = RootTask::create(HistorySpeedConfig{}, vesk_base::real_clock());
  ASSERT_TRUE(roots.has_value());
  // A group that is empty but not closed stays Running, so a fresh root can wait for its first
  // task.
  EXPECT_EQ(roots->download().group()->state().kind, NdnTaskState::Kind::Running);
}

// In each filter the first list refuses devices, the second admits them and the third admits
// codecs. An empty filter takes nothing, a refusal beats an admission of the same device, and a
// listed device is still turned down when its codec does not fit.
TEST(DownloadSourceFilter, Check) {
  const DeviceId a = testing::secp_device(1).id;
  const DeviceId b = testing::secp_device(2).id;
  const auto stream = ChunkCodecDesc::stream();
  const auto raptor = ChunkCodecDesc{ChunkCodecDesc::Kind::Raptor, {}, {}, {}};
  using Ids = std::vector<DeviceId>;
  using Codecs = std::vector<ChunkCodecDesc>;
  struct Case {
    DownloadSourceFilter filter;
    ChunkCodecDesc offered;
    bool want;
  };
  for (const Case& c : {
           Case{{}, stream, false},
           Case{{Ids{a}, Ids{a}, {}}, stream, false},
           Case{{{}, Ids{a}, {}}, stream, true},
           Case{{{}, Ids{b}, {}}, stream, false},
           Case{{{}, Ids{a}, Codecs{ChunkCodecDesc::stream(0, 3, 1416)}}, ChunkCodecDesc::stream(0, 2, 1416), false},
           Case{{{}, {}, Codecs{stream}}, stream, true},
           Case{{{}, {}, Codecs{stream}}, raptor, false},  // not comparable: not used
       }) {
    EXPECT_EQ(c.filter.check(DownloadSource{a, nullptr, c.offered}), c.want) << c.offered.to_string();
  }
}

}  // namespace
}  // namespace vesk_wuq::ndn
