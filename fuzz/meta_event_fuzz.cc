// links: vesk_base_meta
// Chain event records.
#include "meta_fuzz_common.h"
#include "vesk_base_meta/event/event.h"

// Input that does not decode is passed over; a record whose re-encoding fails to decode traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meta_fuzz::quiet();
  meta_fuzz::round_trip<vesk_base_meta::EventRecord>(vesk_base::ByteSpan(data, size));
  return 0;
}
