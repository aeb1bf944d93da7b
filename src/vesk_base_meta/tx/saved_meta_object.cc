#include "vesk_base_meta/tx/saved_meta_object.h"

namespace vesk_base {
VESK_INSTANTIATE_OBJECT_TYPE(vesk_base_meta::MinerGroupType);
}  // namespace vesk_base

namespace vesk_base_meta {

VESK_META_UNION_DECODE(SavedMetaObject)

ZarvyResult<Bytes> SavedMetaObject::to_vec() const {
  VESK_TRY(size_t n, raw_measure(std::nullopt));
  Bytes out(n);
  VESK_TRY(MutByteSpan left, raw_encode(out, std::nullopt));
  // Measure and encode agree for every codec; a gap would hash bytes that were never written.
  if (!left.empty()) return ZarvyError(ZarvyErrorCode::Failed, "SavedMetaObject encoding left bytes unwritten");
  return out;
}

ZarvyResult<HashValue> SavedMetaObject::hash() const {
  VESK_TRY(Bytes bytes, to_vec());
  return vesk_base::hash_data(ByteSpan(bytes));
}

ZarvyResult<ObjectId> SavedMetaObject::object_id() const {
  return std::visit(
      [](const auto& o) -> ZarvyResult<ObjectId> {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, Data>) {
          return o.id;
        } else {
          return o.desc.calculate_id();
        }
      },
      value);
}

}  // namespace vesk_base_meta
