// links: vesk_wuq
// The super-node service receipt from arbitrary bytes: a receipt that decodes re-encodes to the
// 38 bytes it came from, and one with its signature re-encodes to bytes that read back to the
// same bytes (the signature's codec may drop fields its source does not use).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_wuq/types/receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  vesk_base::ByteSpan in(data, size);
  if (auto r = vesk_wuq::SnServiceReceipt::raw_decode(in)) {
    auto again = vesk_base::to_vec(r->first);
    if (!again || again->size() != vesk_wuq::SnServiceReceipt::kLen ||
        !std::equal(again->begin(), again->end(), in.begin())) {
      std::abort();
    }
  }
  if (auto r = vesk_wuq::ReceiptWithSignature::raw_decode(in)) {
    auto again = vesk_base::to_vec(r->first);
    if (!again) std::abort();
    auto back = vesk_wuq::ReceiptWithSignature::raw_decode(*again);
    if (!back || !(back->first.receipt == r->first.receipt)) std::abort();
    auto twice = vesk_base::to_vec(back->first);
    if (!twice || *twice != *again) std::abort();
  }
  return 0;
}
