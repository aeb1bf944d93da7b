// links: vesk_meta_lib
// Chain-service answers: the result frame, then the query answer, as the client reads them.
#include "meta_fuzz_common.h"
#include "vesk_base_meta/view/view.h"
#include "vesk_meta_lib/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::quiet();
  vesk_base::ByteSpan in(data, size);
  if (auto v = vesk_meta_lib::internal::decode_answer_frame(in)) {
    if (size == 0 || data[0] != 0 || v->size() != size - 1) __builtin_trap();
    meta_fuzz::round_trip<vesk_base_meta::ViewResponse>(*v);
  }
  meta_fuzz::round_trip<vesk_base_meta::ViewResponse>(in);
  return 0;
}
