// The operations on AppList objects: building one, putting an application's status into it and
// reading its entries. The object and its codec are vesk_base's (objects/app_list.h).
//
//   AppList list = AppListObj::create(owner, "system", "app");
//   VESK_TRY(AppListObj::put(list, AppStatusObj::create(owner, app, "1.0.3", true)));
//   VESK_TRY(const AppStatusMap* entries, AppListObj::app_list(list));
//   VESK_TRY(ObjectId id, AppListObj::generate_id(owner, "system", "app"));
//
// A list decoded without a body has no entries to give or change: app_list and put fail with the
// body access error.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/app_list.h"

namespace vesk_core {

using vesk_base::AppList;
using vesk_base::AppStatus;
using vesk_base::AppStatusMap;
using vesk_base::ObjectId;
using vesk_base::ZarvyResult;

class AppListObj {
 public:
  // Owner set, no create time, an empty map: the id follows from owner, id and category alone.
  static AppList create(const ObjectId& owner, std::string id, std::string category);

  // Stores the status under its application, replacing any earlier one, and advances the
  // body's update time to `now` (never back: a clock behind the stored time gives it + 1).
  // Fails for a list without a body or a status whose application id is no DecApp's.
  static ZarvyResult<void> put(AppList& list, AppStatus status);
  static ZarvyResult<void> put(AppList& list, AppStatus status, uint64_t now);

  static ZarvyResult<const AppStatusMap*> app_list(const AppList& list);

  static ZarvyResult<ObjectId> generate_id(const ObjectId& owner, std::string id, std::string category);
};

}  // namespace vesk_core
