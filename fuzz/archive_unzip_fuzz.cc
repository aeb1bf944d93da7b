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
#include "vesk_base/base/log.h"
#include "vesk_util/zip/zip_archive.h"

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
  if (!ok) abort();
}

void put(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string stored_zip(const std::vector<std::string>& names) {
  std::string out, cd;
  for (const auto& name : names) {
    const std::string data = "x";
    uint32_t crc = vesk_util::zip_crc32(0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    uint64_t off = out.size();
    put(out, 0x04034b50, 4), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, crc, 4);
    put(out, data.size(), 4), put(out, data.size(), 4), put(out, name.size(), 2), put(out, 0, 2);
    out += name + data;
    put(cd, 0x02014b50, 4), put(cd, 20, 2), put(cd, 20, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
    put(cd, crc, 4), put(cd, data.size(), 4), put(cd, data.size(), 4), put(cd, name.size(), 2);
    put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4), put(cd, off, 4);
    cd += name;
  }
  uint64_t cd_off = out.size();
  out += cd;
  put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, names.size(), 2), put(out, names.size(), 2);
  put(out, cd.size(), 4), put(out, cd_off, 4), put(out, 0, 2);
  return out;
}

const fs::path& top() {
  static const fs::path t = [] {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    std::string tmpl = "/tmp/vesk_fuzz_unzip_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    return fs::path(tmpl);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] == 'Z') {
    bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    std::vector<std::string> names;
    std::string cur;
    for (size_t i = 1; i < size; ++i) {
      if (data[i] == '\n') {
        names.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(data[i]);
      }
    }
    names.push_back(cur);
    bytes = stored_zip(names);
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
