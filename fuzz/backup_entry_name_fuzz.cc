// links: vesk_backup
// Pack entry names: a name that reads as an id gives a canonical name that reads as the same id,
// and the first 32 input bytes, taken as an id, always survive name and reverse rule.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vesk_backup/object_pack/zip/inner_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (auto id = vesk_backup::zip_inner_path_to_id(name); id.has_value()) {
    auto again = vesk_backup::zip_inner_path_to_id(vesk_backup::ZipObjectPackWriter::zip_inner_path(*id));
    if (!again || *again != *id) std::abort();
  }
  if (size >= 32) {
    vesk_base::ObjectId::Array bytes;
    std::memcpy(bytes.data(), data, 32);
    const vesk_base::ObjectId id(bytes);
    auto back = vesk_backup::zip_inner_path_to_id(vesk_backup::ZipObjectPackWriter::zip_inner_path(id));
    if (!back || *back != id) std::abort();
  }
  return 0;
}
