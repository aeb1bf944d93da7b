// The set-up that the daemon core's repository and device-config tests share: a fresh folder
// with the sub-folders a test names, the log captured, and whole-file reads and writes.
//
//   using testing::read;
//   using testing::write;
//   class HttpRepoTest : public testing::FileTest {
//     void SetUp() override { FileTest::SetUp(); www_ = folder("www"); }
//   };
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vesk_base/base/log.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon::testing {

// Inline, so that tests of other libraries use them without this folder's test sources.
// The file's bytes; empty when it cannot be read.
inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Writes `text` as the whole file, creating its parent folders.
inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FileTest : public vesk_util::TempDirTest {
 protected:
  // The folder `relative` below the test's folder, created with its parents.
  std::filesystem::path folder(const std::filesystem::path& relative) const;

  vesk_base::log::ScopedCapture capture_;
};

}  // namespace qor_daemon::testing
