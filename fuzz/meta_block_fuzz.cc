// links: vesk_base_meta
// Chain blocks: the whole block object and its two versioned contents.
#include "meta_fuzz_common.h"
#include "vesk_base_meta/block/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::quiet();
  vesk_base::ByteSpan in(data, size);
  meta_fuzz::round_trip<vesk_base_meta::Block>(in);
  meta_fuzz::round_trip<vesk_base_meta::BlockBody>(in);
  meta_fuzz::round_trip<vesk_base_meta::BlockDescContent>(in);
  return 0;
}
