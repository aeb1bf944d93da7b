// links: vesk_base
// The whole-object decoder on arbitrary bytes: it must return an error or an object, never stop
// the process; an object it re-encodes must decode again and encode to the very same bytes
// (the first pass may drop what readers skip: extension blocks, leftovers, the key type byte).
// The writer that stores fixed fields unchecked must give the checked writer's bytes, and the
// id's hash form the checked one's.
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

  NamedObjectContext ctx(obj.desc.obj_type, 0);
  auto n = obj.raw_measure_with_context(ctx, std::nullopt);
  if (!n.has_value() || *n != bytes->size()) std::abort();
  Bytes checked(*n);
  auto left = obj.raw_encode_with_context(checked, ctx, std::nullopt);
  if (!left.has_value() || !left->empty() || checked != *bytes) std::abort();
  Bytes measured(*n);
  if (!obj.raw_encode_measured(measured, std::nullopt).has_value() || measured != *bytes) std::abort();

  auto id_hash = obj.desc.raw_hash_value();
  NamedObjectContext hctx(obj.desc.obj_type, 0);
  auto hn = obj.desc.raw_measure_with_context(hctx, EncodePurpose::Hash);
  Bytes form(NamedObjectContext::kEncodedSize + (hn.has_value() ? *hn : 0));
  bool formed = false;
  if (hn.has_value()) {
    auto after_header = hctx.raw_encode(form, EncodePurpose::Hash);
    auto hleft = after_header.has_value()
                     ? obj.desc.raw_encode_with_context(*after_header, hctx, EncodePurpose::Hash)
                     : ZarvyResult<MutByteSpan>(after_header.error());
    formed = hleft.has_value() && hleft->empty();
  }
  if (formed != id_hash.has_value() || (formed && *id_hash != hash_data(form))) std::abort();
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
