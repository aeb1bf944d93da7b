#include "vesk_client/named_cache_client.h"

#include <gtest/gtest.h>

#include "vesk_client/named_data_client.h"
#include "vesk_client/testing/folder_named_cache_client.h"

namespace vesk_client {
namespace {

using vesk_base::ZarvyErrorCode;

// Without a factory the product gets the fetching client, with the settings it asked for; a
// test's factory replaces it only for its lifetime.
TEST(NamedCacheClientCreateTest, RealClientUnlessATestInstallsAFake) {
  auto config = NamedCacheClientConfig::default_config();
  config.remote_chunk_port = 5310;
  auto real = std::dynamic_pointer_cast<NamedDataClient>(NamedCacheClient::create(config));
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->config().remote_chunk_port, 5310);
  {
    testing::ScopedFolderClientFactory fake("/nonexistent");
    EXPECT_NE(std::dynamic_pointer_cast<testing::FolderNamedCacheClient>(NamedCacheClient::create(config)), nullptr);
  }
  EXPECT_NE(std::dynamic_pointer_cast<NamedDataClient>(NamedCacheClient::create(config)), nullptr);
}

TEST(DirEntryDestTest, SelectionAndPlaceOfEachEntry) {
  const std::filesystem::path dest = "/r/p/acl";
  struct Case {
    const char* entry;
    std::optional<std::string> inner;
    std::optional<std::string> want;  // none: not selected
  } cases[] = {
      {"acl/x/y.toml", "acl", "/r/p/acl/x/y.toml"},
      {"acl", "acl", "/r/p/acl"},  // the entry equal to the inner path is the destination itself
      {"aclx/y", "acl", std::nullopt},  // components, not text prefixes
      {"web/a", "acl", std::nullopt},
      {"service/t.zip", "service/t.zip", "/r/p/acl"},
      {"a/b", std::nullopt, "/r/p/acl/a/b"},
      {"web/i", "web/", "/r/p/acl/i"},  // the caller's trailing slash is no component
      {"a\\b", std::nullopt, "/r/p/acl/a\\b"},  // a backslash is part of a name here
  };
  for (const Case& c : cases) {
    auto r = dir_entry_dest(c.entry, c.inner, dest);
    ASSERT_TRUE(r.has_value()) << c.entry << ": " << r.error().to_string();
    if (c.want) {
      ASSERT_TRUE(r->has_value()) << c.entry;
      EXPECT_EQ(**r, std::filesystem::path(*c.want)) << c.entry;
    } else {
      EXPECT_FALSE(r->has_value()) << c.entry;
    }
  }
}

TEST(DirEntryDestTest, NamesThatWouldLeaveTheDestinationAreRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"acl/../../etc/passwd", "acl"}, {"../x", std::nullopt}, {"/etc/passwd", std::nullopt},
      {"acl//x", "acl"},               {"acl/./x", "acl"},     {"", std::nullopt},
      {std::string("acl/x\0y", 7), "acl"}, {"acl/x", "../acl"}, {"acl/x", "/acl"},
  };
  for (const auto& [entry, inner] : cases) {
    auto r = dir_entry_dest(entry, inner, "/r/p");
    ASSERT_FALSE(r.has_value()) << entry;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData) << entry;
  }
}

}  // namespace
}  // namespace vesk_client
