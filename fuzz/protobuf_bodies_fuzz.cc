// links: vesk_base
// Every protobuf body content from the same bytes; a decoded body must re-encode, and its
// encoding must decode to the same body. Bodies with a direct decoder must agree with the
// decode through their message form, verdict and content.
#include <cstddef>
#include <cstdint>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/protobuf/wire.h"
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

template <class C, class Msg>
vesk_base::ZarvyResult<C> decode_via_message(vesk_base::ByteSpan in) {
  Msg m;
  vesk_base::pb::Reader r(in);
  VESK_TRY(m.merge(r));
  return C::try_from(std::move(m));
}

template <class C, class Msg>
void agrees_with_message(vesk_base::ByteSpan in) {
  auto direct = C::raw_decode(in);
  auto msg = decode_via_message<C, Msg>(in);
  if (direct.has_value() != msg.has_value()) __builtin_trap();
  if (msg && !(direct->first == *msg)) __builtin_trap();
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
  agrees_with_message<DeviceBodyContent, standard_objects::DeviceBodyContent>(in);
  agrees_with_message<PeopleBodyContent, standard_objects::PeopleBodyContent>(in);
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
