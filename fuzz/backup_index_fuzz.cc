// links: vesk_backup
// The archive index reader on arbitrary text: it fails, or the index written back reads again
// to the same index; a "meta" value that reads as the Uni metadata round-trips the same way.
#include <cstdlib>
#include <string_view>

#include "vesk_backup/archive/index.h"
#include "vesk_backup/meta/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = vesk_backup::parse_object_archive_index(text);
  if (!index) return 0;
  auto again = vesk_backup::parse_object_archive_index(index->encode_json().dump());
  if (!again || *again != *index) std::abort();
  (void)index->debug_string();
  if (index->meta) {
    auto meta = vesk_backup::ObjectArchiveMeta::from_json_value(*index->meta);
    if (meta) {
      auto back = vesk_backup::ObjectArchiveMeta::from_json_value(meta->encode_json());
      if (!back || *back != *meta) std::abort();
    }
  }
  return 0;
}
