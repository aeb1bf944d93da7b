// links: vesk_backup
// The unzip of a downloaded archive on hostile ZIPs, into a temporary work folder: the input
// is taken as a ZIP (first byte 'Z'), or its lines as entry names of a stored archive built
// here (any other first byte), so that names reach the walk without the fuzzer having to find
// the ZIP layout. Whatever it writes stays below the work folder, nothing there is a link, the
// downloaded archive itself is never overwritten, and the unpack ends (success or a failure).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vesk_backup/archive_download/unzip.h"
#include "vesk_util/zip/zip_archive.h"
#include "zip_fuzz_common.h"

namespace {

namespace fs = std::filesystem;

using zip_fuzz::require;

const fs::path& top() {
  static const fs::path t = zip_fuzz::make_top("vesk_fuzz_unzip");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] == 'Z') {
    bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    auto zip = zip_fuzz::stored_zip(zip_fuzz::input_names(data, size, 64));
    bytes.assign(zip.begin(), zip.end());
  }
  const fs::path work = top() / "work";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const fs::path archive = work / "archive";
  std::ofstream(archive, std::ios::binary) << bytes;
  // Small limits keep a bomb from filling the disk while it is refused.
  vesk_util::ZipLimits limits;
  limits.max_total_size = 64 << 20;
  vesk_backup::ArchiveUnzip z(archive, work, {}, limits);
  (void)z.unzip_inner(vesk_backup::ArchiveProgressHolder(), vesk_backup::TaskAbortHandler());
  for (const auto& e : fs::directory_iterator(top())) require(e.path() == work);
  require(fs::is_regular_file(archive));
  std::ifstream in(archive, std::ios::binary);
  require(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    require(!it->is_symlink());
    require(it->is_regular_file() || it->is_directory());
  }
  return 0;
}
