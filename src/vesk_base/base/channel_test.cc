/*
 * Tests how an environment value picks a channel, and that the choice is made once per process.
 * The table test calls channel_from_env_value directly, which keeps no state, so many values can
 * be tried in one process. The ChannelProcess tests go through get_channel and get_version, whose
 * statics can't be reset, so each one runs its checks in a child process and reports through the
 * exit code.
 */
#include "vesk_base/base/channel.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {

using log::Level;
// Has to equal the log target in channel.cc, because the captured messages are looked up by it.
constexpr std::string_view kTarget = "vesk_base::base::channel";

TEST(Channel, EnvironmentValueSelectsChannel) {
  struct Case {
    std::optional<std::string_view> env;
    VeskChannel want;
    std::string_view info;
    // Whether the unknown-name warning must follow the info message.
    bool warns;
  };
  // Names match exactly: a capital letter or a trailing blank falls to Nightly with a warning.
  // Bytes that are not UTF-8 are treated like an unset variable, so they give Beta without one.
  const Case cases[] = {
      {std::nullopt, VeskChannel::Beta, "use default channel config: channel=beta", false},
      {"\xFF\xFE", VeskChannel::Beta, "use default channel config: channel=beta", false},
      {"stable", VeskChannel::Stable, "got channel config from VESK_CHANNEL env: channel=stable", false},
      {"beta", VeskChannel::Beta, "got channel config from VESK_CHANNEL env: channel=beta", false},
      {"nightly", VeskChannel::Nightly, "got channel config from VESK_CHANNEL env: channel=nightly", false},
      {"Stable", VeskChannel::Nightly, "got channel config from VESK_CHANNEL env: channel=Stable", true},
      {"stable ", VeskChannel::Nightly, "got channel config from VESK_CHANNEL env: channel=stable ", true},
      {"", VeskChannel::Nightly, "got channel config from VESK_CHANNEL env: channel=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.value_or("<unset>")));
    // A new capture for each case keeps the messages of earlier cases out of the counts.
    log::ScopedCapture cap;
    EXPECT_EQ(channel_from_env_value(c.env), c.want);
    EXPECT_EQ(cap.sink().messages(Level::Info, kTarget), std::vector<std::string>{std::string(c.info)});
    auto warns = cap.sink().messages(Level::Warn, kTarget);
    if (c.warns) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0], fmt::format("unknown channel name {}, use default nightly channel", *c.env));
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST(Channel, TextForms) {
  EXPECT_EQ(to_string(VeskChannel::Nightly), "nightly");
  EXPECT_EQ(fmt::format("{}", VeskChannel::Stable), "stable");
  EXPECT_EQ(get_target(), "x86_64-unknown-linux-gnu");
}

// Runs in a fresh process: sets the environment, reads the version from two threads at once,
// and exits 0 when everything matches.
[[noreturn]] void check_fresh_process(const char* env, VeskChannel want, std::string_view version) {
  if (env) {
    setenv("VESK_CHANNEL", env, 1);
  } else {
    unsetenv("VESK_CHANNEL");
  }
  // In place before the threads start, since the channel's info message is logged only during the
  // first read.
  log::ScopedCapture cap;
  std::string_view a, b;
  // Both threads may make the first call, so they compete to run the static initialisers.
  std::thread t1([&] { a = get_version(); });
  std::thread t2([&] { b = get_version(); });
  t1.join();
  t2.join();
  setenv("VESK_CHANNEL", "nightly", 1);  // too late: the channel is fixed
  // Equal data pointers show that both threads got the one static string and not two equal texts,
  // and a single info message shows that the environment was read once.
  bool ok = a == version && a.data() == b.data() && get_channel() == want &&
            cap.sink().messages(Level::Info, kTarget).size() == 1;
  std::exit(ok ? 0 : 1);
}

// The singletons can only be observed fresh in a new process: the threadsafe death-test style
// re-runs this binary for each case.
void expect_process_channel(const char* env, VeskChannel want, std::string_view version) {
  // The style is a global gtest flag, so the old value is put back for the tests that run
  // afterwards.
  std::string previous = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_fresh_process(env, want, version), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, previous);
}

TEST(ChannelProcess, UnsetMeansBeta) { expect_process_channel(nullptr, VeskChannel::Beta, "1.1.1.33-beta (23-05-15)"); }
TEST(ChannelProcess, Stable) { expect_process_channel("stable", VeskChannel::Stable, "1.1.2.33-stable (23-05-15)"); }
TEST(ChannelProcess, UnknownMeansNightly) {
  expect_process_channel("Stable", VeskChannel::Nightly, "1.1.0.33-nightly (23-05-15)");
}

}  // namespace
}  // namespace vesk_base
