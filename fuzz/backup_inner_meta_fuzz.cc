// links: vesk_backup
// The pack entries' inner metadata decoder on arbitrary bytes: it fails, or the record encoded
// again decodes to the same record.
#include <cstdlib>

#include "vesk_backup/object_pack/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = vesk_backup::ArchiveInnerFileMeta::raw_decode(vesk_base::ByteSpan(data, size));
  if (!decoded) return 0;
  if (!decoded->second.empty()) std::abort();
  const vesk_base::Bytes bytes = decoded->first.encode();
  auto again = vesk_backup::ArchiveInnerFileMeta::raw_decode(bytes);
  if (!again || again->first != decoded->first) std::abort();
  return 0;
}
