// links: vesk_util
// The extraction that unpacks every downloaded service and app package, on hostile ZIPs: the
// input is taken as a ZIP (first byte 'Z'), or as lines of a stored archive built here, each a
// two-byte Unix mode (file type and permission bits) and an entry name, so that links, devices,
// FIFOs, setuid bits and climbing names reach the extraction without the fuzzer having to find
// the ZIP layout. Whether the extraction succeeds or fails, and with either name policy
// (second byte odd: the enclosed form), nothing is written outside the destination, not even
// through links planted in it beforehand, and nothing in it is a link, device or FIFO, or keeps
// a setuid, setgid or sticky bit.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vesk_util/zip/zip_archive.h"
#include "zip_fuzz_common.h"

namespace {

namespace fs = std::filesystem;

using zip_fuzz::require;

const fs::path& top() {
  static const fs::path t = zip_fuzz::make_top("vesk_fuzz_extract");
  return t;
}

bool is_planted(const fs::path& p, const fs::path& dest) {
  return p == dest / "up" || p == dest / "abs";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> bytes;
  if (data[0] == 'Z') {
    bytes.assign(data + 2, data + size);
  } else {
    std::vector<std::string> names;
    std::vector<uint16_t> modes;
    for (std::string& line : zip_fuzz::input_names(data + 1, size - 1, 32)) {
      if (line.size() < 2) continue;
      modes.push_back(static_cast<uint16_t>(static_cast<uint8_t>(line[0]) | static_cast<uint8_t>(line[1]) << 8));
      names.push_back(line.substr(2));
    }
    bytes = zip_fuzz::stored_zip(names, modes);
  }
  const fs::path dest = top() / "dest", outside = top() / "outside";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  fs::create_directories(outside);
  // Links an archive's names may try to write through: up, relative, and abs, absolute.
  fs::create_directory_symlink("../outside", dest / "up");
  fs::create_directory_symlink(outside, dest / "abs");

  vesk_util::ZipLimits limits;
  limits.max_total_size = 16 << 20;
  limits.max_entries = 4096;
  auto zip = vesk_util::ZipArchive::open_memory(std::move(bytes), limits);
  if (zip) {
    const bool enclosed = data[1] & 1;
    vesk_util::ZipExtractOptions options;
    options.check_free_space = false;
    (void)zip->extract_to(dest, enclosed ? vesk_util::ZipNamePolicy(vesk_util::zip_enclosed_name)
                                         : vesk_util::ZipNamePolicy(vesk_util::zip_safe_name),
                          options);
  }

  for (const auto& e : fs::directory_iterator(top())) require(e.path() == dest || e.path() == outside);
  require(fs::is_empty(outside));
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    require(::lstat(it->path().c_str(), &st) == 0);
    if (is_planted(it->path(), dest)) {
      require(S_ISLNK(st.st_mode));
      continue;
    }
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    require((st.st_mode & 07000) == 0);
    // A folder extracted without search rights is still walked and removed by a test that does
    // not run as root.
    if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
  }
  return 0;
}
