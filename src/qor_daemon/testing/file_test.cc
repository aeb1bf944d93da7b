#include "qor_daemon/testing/file_test.h"

#include <fstream>
#include <iterator>

namespace qor_daemon::testing {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path FileTest::folder(const fs::path& relative) const {
  fs::path p = dir_ / relative;
  fs::create_directories(p);
  return p;
}

}  // namespace qor_daemon::testing
