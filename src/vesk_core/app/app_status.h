// The operations on AppStatus objects: which version of one application a device is to have
// and whether it is to run. The object and its codec are vesk_base's (objects/app_status.h).
//
//   AppStatus s = AppStatusObj::create(owner, app_id, "1.0.3", true);
//   VESK_TRY(DecAppId app, AppStatusObj::app_id(s));
//   VESK_TRY(bool run, AppStatusObj::status(s));
//
// A status read from outside may name an id that is no DecApp's, or come without a body: the
// accessors then fail instead of guessing.
#pragma once

#include <string>

#include "vesk_base/base/error.h"
#include "vesk_base/objects/app_status.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_core {

using vesk_base::AppStatus;
using vesk_base::DecAppId;
using vesk_base::ObjectId;
using vesk_base::ZarvyResult;

class AppStatusObj {
 public:
  // Owner set, no create time; the status is stored as the byte 1 (set) or 0.
  static AppStatus create(const ObjectId& owner, const DecAppId& app, std::string version, bool status);
  // The application as a typed id; InvalidParam for an id of another type code.
  static ZarvyResult<DecAppId> app_id(const AppStatus& s);
  static ZarvyResult<std::string> version(const AppStatus& s);
  // True exactly when the status byte is 1.
  static ZarvyResult<bool> status(const AppStatus& s);
};

}  // namespace vesk_core
