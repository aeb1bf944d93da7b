// The system application's identity: the DecApp of owner "all zeros" named
// "vesk-system-service", whose id every process of every device derives alike and keeps.
//
//   DecAppId id = SystemDecApp::gen_system_dec_id();
//   const ObjectId& same = get_system_dec_app();        // computed once per process
#pragma once

#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_core {

inline constexpr const char* kSystemDecAppName = "vesk-system-service";

struct SystemDecApp {
  static vesk_base::DecAppId gen_system_dec_id();
};

// The system app's id, computed and logged ("init system dec app id: ...") by the first caller;
// callers meanwhile wait, later ones read it without locking.
const vesk_base::ObjectId& get_system_dec_app();

}  // namespace vesk_core
