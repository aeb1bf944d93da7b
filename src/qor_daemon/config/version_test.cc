#include "qor_daemon/config/version.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {

using vesk_base::VeskChannel;
using vesk_base::ZarvyErrorCode;

TEST(ServiceVersion, ReadsDefaultAndRequirements) {
  vesk_base::log::ScopedCapture capture;
  EXPECT_TRUE(ServiceVersion::from_str(" default\t")->is_default());
  auto req = ServiceVersion::from_str("  >=1.1.0 ");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->requirement(), ">=1.1.0");
  EXPECT_EQ(req->debug_string(), "Specific(\">=1.1.0\")");
  auto bad = ServiceVersion::from_str(" latest ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_TRUE(bad.error().msg().starts_with("invalid semver request string! value=latest, ")) << bad.error().msg();
  EXPECT_FALSE(ServiceVersion::from_str("Default").has_value());
}

TEST(SemVerEpochCheck, ComparesThePatchWithTheChannelEpoch) {
  vesk_base::log::ScopedCapture capture;
  struct Case {
    VeskChannel channel;
    const char* version;
    bool ok;
  } cases[] = {
      {VeskChannel::Nightly, "1.0.718", false}, {VeskChannel::Nightly, "1.0.719", true},
      {VeskChannel::Beta, "2.3.74", false},     {VeskChannel::Beta, "0.0.75", true},
      {VeskChannel::Stable, "0.0.0", true},
  };
  for (const auto& c : cases) {
    auto r = SemVerEpochCheck::check_version_with_semver_epoch(c.version, c.channel);
    EXPECT_EQ(r.has_value(), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotSupport);
    }
  }
  auto nightly = SemVerEpochCheck::check_version_with_semver_epoch("1.0.718", VeskChannel::Nightly);
  EXPECT_EQ(nightly.error().msg(), "version that does not support semver! version=1.0.718, epoch patch=719");
  auto two = SemVerEpochCheck::check_version_with_semver_epoch("1.0", VeskChannel::Stable);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_TRUE(two.error().msg().starts_with("invalid semver string! value=1.0, "));
}

}  // namespace
}  // namespace qor_daemon
