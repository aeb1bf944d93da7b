// The action object (type 13) and the app group object (type 5): both carry only the common
// description fields (owner) and empty contents; the system decodes and holds them.
#pragma once

#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

struct ActionDescContent : EmptyOwnerDescContent<ActionDescContent, 13> {
  static constexpr const char* kName = "ActionDescContent";
};
struct ActionBodyContent : EmptyBodyContent<ActionBodyContent> {
  static constexpr const char* kName = "ActionBodyContent";
};
using ActionType = NamedObjType<ActionDescContent, ActionBodyContent>;
using ActionDesc = NamedObjectDesc<ActionDescContent>;
using Action = NamedObjectBase<ActionType>;

struct AppGroupDescContent : EmptyOwnerDescContent<AppGroupDescContent, 5> {
  static constexpr const char* kName = "AppGroupDescContent";
};
struct AppGroupBodyContent : EmptyBodyContent<AppGroupBodyContent> {
  static constexpr const char* kName = "AppGroupBodyContent";
};
using AppGroupType = NamedObjType<AppGroupDescContent, AppGroupBodyContent>;
using AppGroupDesc = NamedObjectDesc<AppGroupDescContent>;
using AppGroup = NamedObjectBase<AppGroupType>;

VESK_EXTERN_OBJECT_TYPE(ActionType);
VESK_EXTERN_OBJECT_TYPE(AppGroupType);

}  // namespace vesk_base
