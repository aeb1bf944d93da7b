/*
 * Checks the generated text per install target, the passage of awkward root paths through TOML,
 * and when gen touches the disk. The first two tests use only the string from content, mostly read
 * back with toml++. The last one writes under a temporary directory and compares the file with
 * content, which thus serves as the reference for gen.
 */
#include "qor_installer/system/system_config_gen.h"

#include <fstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;

TEST(SystemConfigGen, TemplateFilledByTarget) {
  const std::string want_default =
      "[device]\n"
      "target = \"x86_64-unknown-linux-gnu\"\n"
      "config_desc = \"vesk_repo\"\n"
      "#service_list_version = \"nightly\"\n"
      "#service_version = \"default\"\n"
      "#preview = false\n"
      "\n"
      "[[repository]]\n"
      "type = \"named_data\"\n"
      "local_store = \"/vesk/repo_store\"\n";
  EXPECT_EQ(SystemConfigGen(InstallTarget::Default).content("/vesk"), want_default);
  const struct {
    InstallTarget target;
    const char* config_desc;
    const char* repo_type;
  } cases[] = {{InstallTarget::Default, "vesk_repo", "named_data"},
               {InstallTarget::Synology, "vesk_repo", "named_data"},
               {InstallTarget::Vqor, "vesk_repo", "local"},
               {InstallTarget::Solo, "local", "local"}};
  for (const auto& c : cases) {
    auto t = toml::parse(SystemConfigGen(c.target).content("/r"));
    EXPECT_EQ(t["device"]["config_desc"].value<std::string>(), c.config_desc);
    EXPECT_EQ(t["repository"][0]["type"].value<std::string>(), c.repo_type);
    // The template's preview line starts with "#", so the parser sees no such key.
    EXPECT_FALSE(t["device"]["preview"]);
  }
}

TEST(SystemConfigGen, AnyRootReadsBackAsItself) {
  // Unescaped, the quote would end the TOML string early, and the line feed and control bytes are
  // not allowed in a basic string.
  for (std::string root : {"/a\\b", "/x\"y", "/new\nline", "/tab\there", "/bell\x07\x7f", "/ünï"}) {
    const std::string text = SystemConfigGen(InstallTarget::Default).content(root);
    toml::table t;
    ASSERT_NO_THROW(t = toml::parse(text)) << text;
    EXPECT_EQ(t["repository"][0]["local_store"].value<std::string>(), root + "/repo_store");
    // The two top-level keys are device and repository; a root that broke out of its string could
    // add another.
    EXPECT_EQ(t.size(), 2u) << "nothing injected: " << text;
  }
}

class SystemConfigFileTest : public vesk_util::TempDirTest {};

TEST_F(SystemConfigFileTest, ExistingFileKeptUnlessOverwrite) {
  const fs::path file = dir_ / "etc/qor-daemon/system-config.toml";
  ASSERT_TRUE(SystemConfigGen(InstallTarget::Solo).gen(false, dir_).has_value());
  // Opens the file afresh on each call, so it sees the latest write.
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(), SystemConfigGen(InstallTarget::Solo).content(dir_));
  { std::ofstream(file) << "mine"; }
  ASSERT_TRUE(SystemConfigGen(InstallTarget::Default).gen(false, dir_).has_value());
  EXPECT_EQ(read(), "mine");
  ASSERT_TRUE(SystemConfigGen(InstallTarget::Default).gen(true, dir_).has_value());
  EXPECT_EQ(read(), SystemConfigGen(InstallTarget::Default).content(dir_));

  { std::ofstream(dir_ / "blocker") << "x"; }
  // A regular file stands where the root folder should be, so no etc directory can be created
  // beneath it.
  auto r = SystemConfigGen(InstallTarget::Default).gen(false, dir_ / "blocker");
  ASSERT_FALSE(r.has_value());
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(r.error().msg().rfind("create system-config etc dir failed! dir=", 0), 0u);
}

}  // namespace
}  // namespace qor_installer
