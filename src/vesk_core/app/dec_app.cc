#include "vesk_core/app/dec_app.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/semver.h"

namespace vesk_core {

using namespace vesk_base;

namespace {
constexpr std::string_view kTarget = "vesk_core::app::dec_app";

std::string pre_text(std::optional<std::string_view> pre) {
  return pre ? fmt::format("Some(\"{}\")", *pre) : std::string("None");
}

std::string id_text(const DecApp& app) {
  auto id = app.desc.calculate_id();
  return id ? id->to_string() : id.error().to_string();
}

struct Candidate {
  SemVer version;
  const std::string* key;
};
}  // namespace

DecApp DecAppObj::create(const ObjectId& owner, std::string id) {
  NamedObjectBuilder<DecAppDescContent, DecAppContent> b(DecAppDescContent{std::move(id)}, DecAppContent{});
  b.desc().owner(owner).create_time(std::nullopt);
  return std::move(b).build();
}

ZarvyResult<ObjectId> DecAppObj::generate_id(const ObjectId& owner, std::string id) {
  return create(owner, std::move(id)).desc.calculate_id();
}

ZarvyResult<DecAppVersion> DecAppObj::find_version(const DecApp& app, std::string_view req_text,
                                                   std::optional<std::string_view> pre) {
  VESK_TRY(const auto* body, app.body_expect("find_version"));
  const std::string id = id_text(app);
  const std::string& app_name = name(app);
  auto req = SemVerReq::parse(req_text);
  if (!req) {
    std::string msg = fmt::format("invalid semver request string! id={}, name={}, value={}, pre={}, {}", id, app_name,
                                  req_text, pre_text(pre), req.error().msg());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  std::vector<Candidate> candidates;
  candidates.reserve(body->content.source.size());
  for (const auto& [key, package] : body->content.source) {
    auto v = SemVer::parse(SemVerHelper::fix_semver(key));
    if (!v) {
      std::string msg = fmt::format("invalid semver string! id={}, name={}, value={}, pre={}, {}", id, app_name, key,
                                    pre_text(pre), v.error().msg());
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
    }
    if (!v->build.empty()) {
      // Build metadata marks a channel (1.0.5+preview): seen only by who asks for it.
      if (!pre || *pre != v->build) continue;
      v->build.clear();
    }
    candidates.push_back(Candidate{std::move(*v), &key});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return precedence(a.version, b.version) > 0; });
  for (const Candidate& c : candidates) {
    if (!req->matches(c.version)) continue;
    DecAppVersion out{*c.key, c.version.to_string()};
    VESK_LOG_INFO(kTarget, "app version matched: id={}, name={}, req={}, got={}, prev={}", id, app_name, req_text,
                  out.version, pre_text(pre));
    return out;
  }
  std::string msg = fmt::format("no matching semver found for app: id={}, name={}, req={}", id, app_name, req_text);
  VESK_LOG_WARN(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
}

ZarvyResult<ObjectId> DecAppObj::find_source(const DecApp& app, std::string_view version) {
  VESK_TRY(const auto* body, app.body_expect("find_source"));
  auto it = body->content.source.find(version);
  if (it == body->content.source.end()) return ZarvyError(ZarvyErrorCode::NotFound);
  return it->second;
}

ZarvyResult<std::string> DecAppObj::find_tag(const DecApp& app, std::string_view tag) {
  VESK_TRY(const auto* body, app.body_expect("find_tag"));
  auto it = body->content.tags.find(tag);
  if (it == body->content.tags.end()) return ZarvyError(ZarvyErrorCode::NotFound);
  return it->second;
}

}  // namespace vesk_core
