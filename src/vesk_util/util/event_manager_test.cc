/*
 * Checks how an emit runs through its listeners: the order of calls, the result handed back, the
 * stop at an error, and the state left behind by an exception. One listener notes its calls and
 * gives a number or an error, the other throws.
 */
#include "vesk_util/util/event_manager.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk_util {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

class Recorder : public EventListenerSyncRoutine<std::string, int> {
 public:
  Recorder(std::vector<int>* calls, int n, bool fail) : calls_(calls), n_(n), fail_(fail) {}
  vesk_base::ZarvyResult<int> on_event(const std::string& p) override {
    // Noted before the failure check, so a failing listener still shows up in the list of calls.
    calls_->push_back(n_);
    if (fail_) return ZarvyError(ZarvyErrorCode::Failed, p + std::to_string(n_));
    return n_ * 10;
  }

 private:
  std::vector<int>* calls_;
  int n_;
  bool fail_;
};

TEST(EventManagerTest, EmitCallsInOrderAndStopsAtFirstError) {
  SyncEventManagerSync<std::string, int> empty;
  auto none = empty.emit("x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  for (bool second_fails : {false, true}) {
    std::vector<int> calls;
    SyncEventManagerSync<std::string, int> m;
    auto shared = m;  // copies share one list
    // Added through the copy but emitted through m, so the calls are seen only if both use one
    // list.
    for (int i = 1; i <= 3; ++i) shared.add_listener(std::make_unique<Recorder>(&calls, i, second_fails && i == 2));
    auto r = m.emit("e");
    if (second_fails) {
      EXPECT_EQ(calls, (std::vector<int>{1, 2}));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg(), "e2");
    } else {
      EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
      // The last listener's result replaces the earlier ones: 10, 20, then 3 * 10 = 30.
      EXPECT_EQ(r->value(), 30);
    }
  }
}

class Thrower : public EventListenerSyncRoutine<void, void> {
 public:
  vesk_base::ZarvyResult<util_internal::None> on_event(const util_internal::None&) override {
    throw std::runtime_error("listener died");
  }
};

TEST(EventManagerTest, ListenerThatUnwindsPoisonsTheList) {
  SyncEventManagerSync<void, void> m;
  m.add_listener(std::make_unique<Thrower>());
  // The exception passes through emit, whose guard object sets the poisoned flag while unwinding;
  // the next emit stops at that flag before it reaches the listener.
  EXPECT_THROW((void)m.emit(), std::runtime_error);
  EXPECT_DEATH((void)m.emit(), "poisoned");
}

}  // namespace
}  // namespace vesk_util
