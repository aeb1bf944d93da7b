#include "qor_daemon/testing/file_test.h"

namespace qor_daemon::testing {

namespace fs = std::filesystem;

fs::path FileTest::folder(const fs::path& relative) const {
  fs::path p = dir_ / relative;
  fs::create_directories(p);
  return p;
}

}  // namespace qor_daemon::testing
