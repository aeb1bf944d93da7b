/*
 * Holds the out-of-line parts of the block types: object-type instantiations and the decoders of
 * both versioned unions.
 */
#include "vesk_base_meta/block/block.h"

namespace vesk_base {
VESK_INSTANTIATE_OBJECT_TYPE(vesk_base_meta::BlockV1Type);
VESK_INSTANTIATE_OBJECT_TYPE(vesk_base_meta::BlockType);
}  // namespace vesk_base

namespace vesk_base_meta {

VESK_META_UNION_DECODE(BlockDescContent)
VESK_META_UNION_DECODE(BlockBody)

}  // namespace vesk_base_meta
