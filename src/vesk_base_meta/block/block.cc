#include "vesk_base_meta/block/block.h"

namespace vesk_base {
template class NamedObjectDesc<vesk_base_meta::BlockDescContentV1>;
template class ObjectMutBody<vesk_base_meta::BlockBodyV1, vesk_base_meta::BlockV1Type>;
template class NamedObjectBase<vesk_base_meta::BlockV1Type>;
template class NamedObjectDesc<vesk_base_meta::BlockDescContent>;
template class ObjectMutBody<vesk_base_meta::BlockBody, vesk_base_meta::BlockType>;
template class NamedObjectBase<vesk_base_meta::BlockType>;
}  // namespace vesk_base

namespace vesk_base_meta {

VESK_META_UNION_DECODE(BlockDescContent)
VESK_META_UNION_DECODE(BlockBody)

}  // namespace vesk_base_meta
