#include "vesk_base/objects/action.h"

namespace vesk_base {

template class NamedObjectDesc<ActionDescContent>;
template class ObjectMutBody<ActionBodyContent, ActionType>;
template class NamedObjectBase<ActionType>;
template class NamedObjectDesc<AppGroupDescContent>;
template class ObjectMutBody<AppGroupBodyContent, AppGroupType>;
template class NamedObjectBase<AppGroupType>;

}  // namespace vesk_base
