// links: vesk_base
// Every protobuf body content from the same bytes; a decoded body must re-encode, and its
// encoding must decode to the same body.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/standard_object.h"

namespace {
template <class T>
void one(vesk_base::ByteSpan in) {
  auto r = T::raw_decode(in);
  if (!r) return;
  auto n = r->first.raw_measure(std::nullopt);
  if (!n) return;
  vesk_base::Bytes out(*n);
  if (!r->first.raw_encode(out, std::nullopt)) __builtin_trap();
  auto back = T::raw_decode(out);
  if (!back || !(back->first == r->first)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_base;
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  ByteSpan in(data, size);
  one<DeviceBodyContent>(in);
  one<PeopleBodyContent>(in);
  one<SimpleGroupBodyContent>(in);
  one<OrgBodyContent>(in);
  one<FileBodyContent>(in);
  one<DirBodyContent>(in);
  one<TxBodyContent>(in);
  one<ContractBodyContent>(in);
  return 0;
}
