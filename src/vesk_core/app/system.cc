#include "vesk_core/app/system.h"

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_core/app/dec_app.h"

namespace vesk_core {

using namespace vesk_base;

DecAppId SystemDecApp::gen_system_dec_id() {
  // A fixed short name under a fixed owner always encodes, and its id carries DecApp's code.
  auto id = DecAppObj::generate_id(ObjectId(), kSystemDecAppName);
  if (!id) vesk_fatal("system dec app id: " + id.error().to_string());
  auto typed = DecAppId::try_from(*id);
  if (!typed) vesk_fatal("system dec app id: " + typed.error().to_string());
  return *typed;
}

const ObjectId& get_system_dec_app() {
  static const ObjectId id = [] {
    const DecAppId typed = SystemDecApp::gen_system_dec_id();
    VESK_LOG_INFO("vesk_core::app::system", "init system dec app id: {}", typed.to_string());
    return typed.object_id();
  }();
  return id;
}

}  // namespace vesk_core
