// links: vesk_base_meta
// Objects as the chain stores them, their receipts and the NFT records of their answers.
#include "meta_fuzz_common.h"
#include "vesk_base_meta/nft/nft.h"
#include "vesk_base_meta/tx/receipt.h"
#include "vesk_base_meta/tx/saved_meta_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::quiet();
  vesk_base::ByteSpan in(data, size);
  meta_fuzz::round_trip<vesk_base_meta::SavedMetaObject>(in);
  meta_fuzz::round_trip<vesk_base_meta::Receipt>(in);
  meta_fuzz::round_trip<vesk_base_meta::NFTDesc>(in);
  return 0;
}
