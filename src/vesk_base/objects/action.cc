/*
 * Instantiates the two object types that the header declares extern.
 */
#include "vesk_base/objects/action.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(ActionType);
VESK_INSTANTIATE_OBJECT_TYPE(AppGroupType);

}  // namespace vesk_base
