/*
 * Expands the decoders of the four tagged unions that view.h declares.
 */
#include "vesk_base_meta/view/view.h"

namespace vesk_base_meta {

VESK_META_UNION_DECODE(ViewBlockEnum)
VESK_META_UNION_DECODE(ViewMethodEnum)
VESK_META_UNION_DECODE(ViewBalanceResult)
VESK_META_UNION_DECODE(ViewResponse)

}  // namespace vesk_base_meta
