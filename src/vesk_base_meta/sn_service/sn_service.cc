/*
 * Instantiates the service object's templates, matching the header's extern declaration.
 */
#include "vesk_base_meta/sn_service/sn_service.h"

namespace vesk_base {
VESK_INSTANTIATE_OBJECT_TYPE(vesk_base_meta::SNServiceType);
}  // namespace vesk_base
