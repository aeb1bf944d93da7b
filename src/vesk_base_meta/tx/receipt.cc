/*
 * Expands the decoder of the TxLog union its header declares.
 */
#include "vesk_base_meta/tx/receipt.h"

namespace vesk_base_meta {

VESK_META_UNION_DECODE(TxLog)

}  // namespace vesk_base_meta
