#include "vesk_core/app/app_list.h"

#include "vesk_base/base/time.h"
#include "vesk_core/app/app_status.h"

namespace vesk_core {

using namespace vesk_base;

AppList AppListObj::create(const ObjectId& owner, std::string id, std::string category) {
  NamedObjectBuilder<AppListDescContent, AppListContent> b(AppListDescContent{std::move(id), std::move(category)},
                                                           AppListContent{});
  b.desc().owner(owner).create_time(std::nullopt);
  return std::move(b).build();
}

ZarvyResult<void> AppListObj::put(AppList& list, AppStatus status) { return put(list, std::move(status), zarvy_time_now()); }

ZarvyResult<void> AppListObj::put(AppList& list, AppStatus status, uint64_t now) {
  VESK_TRY(auto* body, list.body_mut_expect("put"));
  VESK_TRY(DecAppId app, AppStatusObj::app_id(status));
  (void)body->content.source.insert_or_assign(app, std::move(status));
  body->increase_update_time(now);
  return {};
}

ZarvyResult<const AppStatusMap*> AppListObj::app_list(const AppList& list) {
  VESK_TRY(const auto* body, list.body_expect("app_list"));
  return &body->content.source;
}

ZarvyResult<ObjectId> AppListObj::generate_id(const ObjectId& owner, std::string id, std::string category) {
  return create(owner, std::move(id), std::move(category)).desc.calculate_id();
}

}  // namespace vesk_core
