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
#include "zip_fuzz_common.h"

namespace {

namespace fs = std::filesystem;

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
    zip = zip_fuzz::stored_zip(zip_fuzz::input_names(data, size, 16));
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
