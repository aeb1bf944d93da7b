// links: vesk_backup
// The Dir key-data reader on arbitrary bytes: the input is taken as a ZIP archive (first byte
// 'Z'), or its lines as entry names of a stored archive built here (any other first byte, so
// that names reach the policy without the fuzzer having to find the ZIP layout). Whatever
// restores is written below a temporary root; after every input the folder that holds the root
// holds nothing else, the root nothing but the stores and the entry's folder, and nothing below
// the root is a link.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vesk_backup/key_data/restore.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/zip/zip_archive.h"

namespace {

namespace fs = std::filesystem;

void put(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::vector<uint8_t> stored_zip(const std::vector<std::string>& names) {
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
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct Place {
  fs::path top;   // holds only "root"
  fs::path root;  // the restore's root
  std::shared_ptr<vesk_backup::StackLocalObjectRestorer> restorer;
};

Place& place() {
  static Place* p = [] {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    std::string tmpl = "/tmp/vesk_fuzz_kd_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    auto* pl = new Place{tmpl, fs::path(tmpl) / "root", nullptr};
    auto made = vesk_runtime::block_on(vesk_backup::StackLocalObjectRestorer::create(pl->root, ""));
    if (!made) abort();
    pl->restorer = *made;
    return pl;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Place& p = place();
  std::vector<uint8_t> zip;
  if (size > 0 && data[0] == 'Z') {
    zip.assign(data + 1, data + size);
  } else {
    std::vector<std::string> names;
    std::string cur;
    for (size_t i = size > 0 ? 1 : 0; i < size; ++i) {
      if (data[i] == '\n') {
        names.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(data[i]);
      }
    }
    names.push_back(cur);
    if (names.size() > 16) names.resize(16);
    zip = stored_zip(names);
  }
  (void)vesk_runtime::block_on(vesk_backup::KeyDataRestoreManager::restore_dir(*p.restorer, "kd", "chunk", std::move(zip)));

  for (const auto& e : fs::directory_iterator(p.top))
    if (e.path().filename() != "root") abort();  // something landed beside the root
  for (const auto& e : fs::directory_iterator(p.root))
    if (e.path().filename() != "kd" && e.path().filename() != "data") abort();  // outside the entry's folder
  for (const auto& e : fs::recursive_directory_iterator(p.root))
    if (e.is_symlink()) abort();
  std::error_code ec;
  fs::remove_all(p.root / "kd", ec);
  return 0;
}
