#include "vesk_base_meta/sn_service/sn_service.h"

namespace vesk_base {
template class NamedObjectDesc<vesk_base_meta::SNServiceDescContent>;
template class ObjectMutBody<vesk_base_meta::SNServiceBodyContent, vesk_base_meta::SNServiceType>;
template class NamedObjectBase<vesk_base_meta::SNServiceType>;
}  // namespace vesk_base
