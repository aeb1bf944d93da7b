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
#include <string>

#include "vesk_base/base/log.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_daemon::testing {

// The file's bytes; empty when it cannot be read.
std::string read(const std::filesystem::path& p);
// Writes `text` as the whole file, creating its parent folders.
void write(const std::filesystem::path& p, const std::string& text);

class FileTest : public vesk_util::TempDirTest {
 protected:
  // The folder `relative` below the test's folder, created with its parents.
  std::filesystem::path folder(const std::filesystem::path& relative) const;

  vesk_base::log::ScopedCapture capture_;
};

}  // namespace qor_daemon::testing
