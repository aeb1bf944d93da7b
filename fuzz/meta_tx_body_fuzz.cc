// links: vesk_base_meta
// Chain transaction bodies, alone and inside the chain form of the transaction object.
#include "meta_fuzz_common.h"
#include "vesk_base_meta/tx/tx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::quiet();
  vesk_base::ByteSpan in(data, size);
  meta_fuzz::round_trip<vesk_base_meta::MetaTxBody>(in);
  meta_fuzz::round_trip<vesk_base_meta::MetaTx>(in);
  return 0;
}
