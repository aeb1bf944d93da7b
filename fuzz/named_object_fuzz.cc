// links: vesk_base
// The whole-object decoder on arbitrary bytes: it must return an error or an object, never stop
// the process; an object it re-encodes must decode again and encode to the very same bytes
// (the first pass may drop what readers skip: extension blocks, leftovers, the key type byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/testing/object_test_types.h"

namespace {

using namespace vesk_base;

template <class Obj>
void round_trip(ByteSpan in) {
  auto r = Obj::raw_decode(in);
  if (!r.has_value()) return;
  const Obj& obj = r->first;
  (void)obj.desc.calculate_id();
  auto bytes = obj.to_vec();
  if (!bytes.has_value()) return;  // a key slot read without its flag holds the invalid key
  auto again = Obj::clone_from_slice(*bytes);
  if (!again.has_value()) std::abort();
  auto bytes2 = again->to_vec();
  if (!bytes2.has_value() || *bytes2 != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  ByteSpan in(data, size);
  round_trip<NamedObjectBase<testing_types::DeviceType>>(in);
  round_trip<NamedObjectBase<testing_types::FileType>>(in);
  round_trip<NamedObjectBase<testing_types::GroupType>>(in);
  round_trip<NamedObjectBase<NamedObjType<testing_types::VarContent<0, 0>, testing_types::BytesBody>>>(in);
  auto desc = NamedObjectDesc<testing_types::DeviceContent>::raw_decode(in);
  (void)desc;
  return 0;
}
