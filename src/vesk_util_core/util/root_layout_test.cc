/*
 * Pins the paths a RootLayout builds, so a changed join shows up as a failed comparison. The first
 * two tests use a made-up root, "/r", and need no folder on disk, since the layout only joins
 * paths. The last one binds a real temporary root in isolation and checks that the shared layout
 * picks it up.
 */
#include "vesk_util_core/util/root_layout.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "vesk_base/testing/isolated.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;

TEST(RootLayout, EveryPlaceBelowTheRoot) {
  const RootLayout l("/r");
  const std::pair<fs::path, const char*> cases[] = {
      {l.etc_dir(), "/r/etc"},
      {l.service_config_dir("gateway"), "/r/etc/gateway"},
      {l.desc_dir(), "/r/etc/desc"},
      {l.desc_file("pn"), "/r/etc/desc/pn.desc"},
      {l.sn_desc_dir(), "/r/etc/desc/sn"},
      {l.sn_desc_file(), "/r/etc/desc/sn.desc"},
      {l.app_repo_desc_file(), "/r/etc/desc/app_repo.desc"},
      {l.daemon_config_dir(), "/r/etc/qor-daemon"},
      {l.system_config_file(), "/r/etc/qor-daemon/system-config.toml"},
      {l.device_config_file(), "/r/etc/qor-daemon/device-config.toml"},
      {l.app_manager_config_file(), "/r/etc/app-manager/app-manager.toml"},
      {l.repo_store_dir(), "/r/repo_store"},
      {l.app_repo_dir(), "/r/app_repo"},
      {l.service_root(), "/r/services"},
      {l.temp_dir(), "/r/tmp"},
      {l.repo_cache_dir(), "/r/tmp/repo"},
      {l.service_data_dir("qor-control"), "/r/data/qor-control"},
      {l.log_dir("svc"), "/r/log/svc"},
      {l.app_log_dir("app"), "/r/log/app/app"},
      {l.panic_log_dir(), "/r/log/panic"},
      {l.run_dir(), "/r/run"},
      {l.locks_dir(), "/r/run/locks"},
  };
  // Paths compare element by element, without a look at the disk.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, fs::path(want));
}

// The object store and the tracker put the isolate before their folder, the chunk cache after
// its own, and an empty isolate leaves its level out (or names it "default" for chunks).
TEST(RootLayout, IsolatePlacementDiffersByStore) {
  const RootLayout l("/r");
  struct Case {
    const char* isolate;
    const char* objects;
    const char* chunks;
    const char* tracker;
  };
  // For "x", the tracker path grows from isolate_data_dir, /r/data/x, while chunk_cache_dir starts
  // from /r/data and appends x last.
  const Case cases[] = {
      {"", "/r/data/named-object-cache", "/r/data/chunk-cache/default", "/r/data/tracker-cache/data.db"},
      {"x", "/r/data/x/named-object-cache", "/r/data/chunk-cache/x", "/r/data/x/tracker-cache/data.db"},
  };
  for (const auto& c : cases) {
    // Names the isolate in a failure message, since both rows share the same three checks.
    SCOPED_TRACE(c.isolate);
    EXPECT_EQ(l.named_object_cache_dir(c.isolate), fs::path(c.objects));
    EXPECT_EQ(l.chunk_cache_dir(c.isolate), fs::path(c.chunks));
    EXPECT_EQ(l.tracker_db_file(c.isolate), fs::path(c.tracker));
  }
}

TEST(RootLayout, ProcessLayoutFollowsTheBoundRootAndCreatesNothing) {
  const fs::path root = fs::temp_directory_path() / ("vesk_layout_" + std::to_string(::getpid()));
  // A leftover tmp folder would fail the check that temp_dir() does not exist.
  fs::remove_all(root);
  // The bind has to come first: root_layout() fixes the root on first use and keeps that layout
  // until the process ends.
  VESK_ISOLATED({
    bind_vesk_root_path(root);
    EXPECT_EQ(root_layout(), RootLayout(root));
    EXPECT_EQ(RootLayout::current().desc_dir(), root / "etc" / "desc");
    EXPECT_FALSE(fs::exists(root_layout().temp_dir()));
  });
  // The bind creates the root folder itself, so it is removed here.
  fs::remove_all(root);
}

}  // namespace
}  // namespace vesk_util
