// links: vesk_base
// Endpoint decoders on arbitrary input: the binary form and the text form must return an
// error or a value, and a value must survive its own encoding.
#include <cstdlib>
#include <string_view>

#include "vesk_base/base/endpoint.h"

using vesk_base::Bytes;
using vesk_base::ByteSpan;
using vesk_base::Endpoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  if (auto r = vesk_base::raw_decode<Endpoint>(in); r.has_value()) {
    const Endpoint& ep = r->first;
    Bytes buf(vesk_base::raw_measure(ep).value());
    auto tail = vesk_base::raw_encode(ep, buf);
    if (!tail.has_value() || !tail->empty()) std::abort();
    auto again = vesk_base::raw_decode<Endpoint>(buf);
    if (!again.has_value() || !(again->first == ep) || again->first.scope() != ep.scope()) std::abort();
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = Endpoint::from_str(text); r.has_value()) {
    auto again = Endpoint::from_str(r->to_string());
    if (!again.has_value() || !(*again == *r) || again->scope() != r->scope()) std::abort();
  }
  return 0;
}
