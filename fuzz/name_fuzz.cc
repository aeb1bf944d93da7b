// links: vesk_base
// Name record decoders on arbitrary input: an error or a value, and a value re-encodes to
// bytes that decode to the same value.
#include <cstdlib>

#include "vesk_base/base/name.h"

namespace {

template <class T>
void check(vesk_base::ByteSpan in) {
  auto r = vesk_base::raw_decode<T>(in);
  if (!r.has_value()) return;
  auto n = vesk_base::raw_measure(r->first);
  if (!n.has_value()) std::abort();
  vesk_base::Bytes buf(*n);
  auto tail = vesk_base::raw_encode(r->first, buf);
  if (!tail.has_value() || !tail->empty()) std::abort();
  auto again = vesk_base::raw_decode<T>(buf);
  if (!again.has_value() || !(again->first == r->first) || !again->second.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::ByteSpan in(data, size);
  check<vesk_base::NameInfo>(in);
  check<vesk_base::NameRecord>(in);
  check<vesk_base::NameLink>(in);
  if (auto s = vesk_base::raw_decode<vesk_base::NameState>(in); s.has_value() && static_cast<int>(s->first) > 5) {
    std::abort();
  }
  return 0;
}
