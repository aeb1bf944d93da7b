/*
 * Defines the tag-checking decoders of the Event and ExtensionEvent unions.
 */
#include "vesk_base_meta/event/event.h"

namespace vesk_base_meta {

VESK_META_UNION_DECODE(ExtensionEvent)
VESK_META_UNION_DECODE(Event)

}  // namespace vesk_base_meta
