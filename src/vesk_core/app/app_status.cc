#include "vesk_core/app/app_status.h"

namespace vesk_core {

using namespace vesk_base;

AppStatus AppStatusObj::create(const ObjectId& owner, const DecAppId& app, std::string version, bool status) {
  NamedObjectBuilder<AppStatusDescContent, AppStatusContent> b(
      AppStatusDescContent{app.object_id()}, AppStatusContent{std::move(version), static_cast<uint8_t>(status ? 1 : 0)});
  b.desc().owner(owner).create_time(std::nullopt);
  return std::move(b).build();
}

ZarvyResult<DecAppId> AppStatusObj::app_id(const AppStatus& s) { return DecAppId::try_from(s.desc.desc_content.id); }

ZarvyResult<std::string> AppStatusObj::version(const AppStatus& s) {
  VESK_TRY(const auto* body, s.body_expect("version"));
  return body->content.version;
}

ZarvyResult<bool> AppStatusObj::status(const AppStatus& s) {
  VESK_TRY(const auto* body, s.body_expect("status"));
  return body->content.status == 1;
}

}  // namespace vesk_core
