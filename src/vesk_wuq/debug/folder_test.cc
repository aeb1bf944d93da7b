// The console folder: what a command line may name, and the ways out that are refused.
#include "vesk_wuq/debug/folder.h"

#include <gtest/gtest.h>

#include <unistd.h>


namespace vesk_wuq::debug {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleFolderTest, PathsInsideAreTakenAndEveryWayOutIsRefused) {
  fs::path base = fs::temp_directory_path() / ("console-folder-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "outside");
  fs::create_symlink(base / "outside", base / "root" / "link");
  ConsoleFolder folder(base / "root");
  const fs::path root = folder.root();

  struct Case {
    std::string text;
    std::optional<fs::path> taken;
  };
  const Case cases[] = {
      {"blob", root / "blob"},
      {"sub/A.desc", root / "sub" / "A.desc"},
      {"./sub//x", root / "sub" / "x"},
      {(root / "sub" / "y").string(), root / "sub" / "y"},
      {"../outside/x", std::nullopt},
      {"sub/../blob", std::nullopt},
      {(root / ".." / "outside").string(), std::nullopt},
      {(base / "outside" / "x").string(), std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"link/x", std::nullopt},  // a link inside that leads out
      {std::string("blob\0.txt", 9), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = folder.resolve(c.text);
    if (c.taken) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.taken) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " -> " << *got;
      EXPECT_EQ(got.error().code(), vesk_base::ZarvyErrorCode::PermissionDenied);
    }
  }
  EXPECT_FALSE(ConsoleFolder("").resolve("blob").has_value()) << "no folder set: nothing is taken";
  fs::remove_all(base);
}

}  // namespace
}  // namespace vesk_wuq::debug
