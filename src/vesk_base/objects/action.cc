#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // g++ 12 false positive in the desc decoder
#endif

#include "vesk_base/objects/action.h"

namespace vesk_base {

template class NamedObjectDesc<ActionDescContent>;
template class ObjectMutBody<ActionBodyContent, ActionType>;
template class NamedObjectBase<ActionType>;
template class NamedObjectDesc<AppGroupDescContent>;
template class ObjectMutBody<AppGroupBodyContent, AppGroupType>;
template class NamedObjectBase<AppGroupType>;

}  // namespace vesk_base
