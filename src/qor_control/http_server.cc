#include "qor_control/http_server.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "qor_control/requestor_helper.h"
#include "qor_control/restore.h"
#include "vesk_async_h1/http/headers.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_util/util/system_info.h"

namespace qor_control {

using vesk_async_h1::Method;
using vesk_base::ZarvyErrorCode;
using vesk_util::HttpRequest;
using vesk_util::Response;
using vesk_util::Task;

namespace {

constexpr std::string_view kTarget = "qor_control::http_server";
constexpr auto kBodyReadLimit = std::chrono::seconds(30);

// Equal length and bytes, in a time that depends on the length only.
bool token_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HandlerEndpoint::register_server(Controller controller, std::optional<std::string> access_token,
                                      vesk_util::RoutingServer& server, std::shared_ptr<BodyBudget> budget) {
  if (!budget) budget = std::make_shared<BodyBudget>(kBodyBudget);
  struct Route {
    Method method;
    std::string_view path;
    RequestType type;
  };
  const Route table[] = {
      {Method::Get, "/check", RequestType::Check},
      {Method::Post, "/bind", RequestType::Bind},
      {Method::Post, "/activate", RequestType::Bind},
      {Method::Get, "/system_info", RequestType::GetSystemInfo},
      {Method::Post, "/restore", RequestType::CreateRemoteRestoreTask},
      {Method::Get, "/restore/:task_id", RequestType::GetRemoteRestoreTaskStatus},
      {Method::Delete, "/restore/:task_id", RequestType::AbortRemoteRestoreTask},
      {Method::Get, "/restore/tasks", RequestType::GetRemoteRestoreTaskList},
  };
  for (const auto& r : table) {
    auto ep = std::make_shared<HandlerEndpoint>(access_token, controller, r.type, budget);
    if (r.type == RequestType::Check) {
      // The route polled most needs no wait: answered in the call, the request left in place.
      vesk_util::EndpointNow fn = [ep](const vesk_util::HttpRequestView& req) { return ep->answer_now(req.req); };
      server.at_now(r.method, r.path, fn);
      server.at_now(r.method, std::string(r.path) + "/", fn);
      continue;
    }
    // By reference: the request stays where the router put it unless a task takes it.
    vesk_util::Endpoint fn = [ep](HttpRequest&& req) { return ep->call(std::move(req)); };
    server.at(r.method, r.path, fn);
    server.at(r.method, std::string(r.path) + "/", fn);
  }
  // A page's preflight passes the same checks as the request it announces.
  if (std::optional<vesk_util::CorsConfig> cors = server.cors()) {
    auto guard = std::make_shared<HandlerEndpoint>(access_token, controller, RequestType::Check, budget);
    cors->preflight_guard = [guard](const vesk_util::Request& req) { return guard->refusal(req); };
    server.set_cors(std::move(*cors));
  }
  for (auto& ext : controller.fetch_all_external_servers()) ext->register_server(server);
}

namespace {

// An answer already made, as the task the server awaits.
Task<Response> ready(Response r) { co_return r; }

}  // namespace

Task<Response> HandlerEndpoint::call(HttpRequest&& req) const {
  if (std::optional<Response> refused = refusal(req.req)) return ready(std::move(*refused));
  return process_request(std::move(req));
}

Response HandlerEndpoint::answer_now(const vesk_util::Request& req) const {
  if (std::optional<Response> refused = refusal(req)) return std::move(*refused);
  return on_check_request(req);
}

namespace {

bool host_allowed_now(std::string_view host);

}  // namespace

bool HandlerEndpoint::host_allowed(std::string_view host) {
  // A client sends the same Host value on every request: the last answer on this thread
  // serves again, as the answer depends on the text alone.
  struct Last {
    char text[64];
    uint8_t len = 0xff;  // none yet
    bool allowed = false;
  };
  thread_local Last last;
  if (last.len == host.size() && std::memcmp(last.text, host.data(), host.size()) == 0) return last.allowed;
  const bool allowed = host_allowed_now(host);
  if (host.size() < sizeof last.text) {
    std::memcpy(last.text, host.data(), host.size());
    last.len = uint8_t(host.size());
    last.allowed = allowed;
  }
  return allowed;
}

namespace {

bool host_allowed_now(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    std::string_view inner = host.substr(1, close - 1);
    if (size_t pct = inner.find('%'); pct != std::string_view::npos) inner = inner.substr(0, pct);
    return vesk_base::IpAddr::parse(inner).has_value();
  }
  std::string_view name = host.substr(0, host.rfind(':'));
  if (host.find(':') != host.rfind(':')) return false;  // an unbracketed IPv6 address is malformed
  if (vesk_async_h1::eq_ignore_case(name, "localhost")) return true;
  return vesk_base::IpAddr::parse(name).has_value() && name.find(':') == std::string_view::npos;
}

}  // namespace

namespace {

// Whether `text` needs form decoding ("%" escapes, "+" for a space). Two memchr walks over a
// short text cost less than one test a byte.
bool form_encoded(std::string_view text) {
  return text.find('%') != std::string_view::npos || text.find('+') != std::string_view::npos;
}

}  // namespace

ZarvyResult<void> HandlerEndpoint::check_token(const vesk_async_h1::Url& url, const std::string& token) {
  // The query's first access_token pair, form-decoded as query_pairs() would, read in place:
  // a token sent plainly costs no copy.
  std::optional<std::string_view> got;
  std::string decoded;
  std::string_view rest = url.query() ? std::string_view(*url.query()) : std::string_view();
  while (!got && !rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    bool named = form_encoded(name) ? vesk_async_h1::percent_decode(name, true) == "access_token"
                                    : name == "access_token";
    if (!named) continue;
    if (form_encoded(value)) {
      decoded = vesk_async_h1::percent_decode(value, true);
      got = decoded;
    } else {
      got = value;
    }
  }
  if (!got) {
    // The client is told its whole URL; the log gets the query's names only, as a token sent
    // under a near name would otherwise land there in clear.
    constexpr std::string_view kNotFound = "access token token query not found! url=";
    VESK_LOG_ERROR(kTarget, "{}{}", kNotFound, url.log_text());
    return ZarvyError(ZarvyErrorCode::InvalidParam, std::string(kNotFound) + url.to_string());
  }
  if (!token_equal(*got, token)) {
    // The client knows the value it sent; only the log must not hold it.
    VESK_LOG_ERROR(kTarget, "invalid access token: len={}", got->size());
    return ZarvyError(ZarvyErrorCode::PermissionDenied, "invalid access token: " + std::string(*got));
  }
  return {};
}

std::optional<Response> HandlerEndpoint::refusal(const vesk_util::Request& req) const {
  // The authority the request is served under: the Host field, or an absolute-form target's
  // own (which wins over the field), never whichever field came last.
  if (const std::string& host = req.url.host(); !host_allowed(host)) {
    std::string msg = "request host not allowed! host=" + host;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return RequestorHelper::trans_error(ZarvyError(ZarvyErrorCode::PermissionDenied, std::move(msg)));
  }
  if (access_token_) {
    auto ok = check_token(req.url, *access_token_);
    if (!ok) return RequestorHelper::trans_error(std::move(ok).error());
    return std::nullopt;
  }
  if (req.headers.contains("origin")) {
    // A web page's request: it must prove it was given the token, whichever listener it hit.
    std::optional<std::string> token = controller_.impl().access_token();
    if (!token) {
      std::string msg = "cross-origin request refused: the service runs without an access token";
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return RequestorHelper::trans_error(ZarvyError(ZarvyErrorCode::PermissionDenied, std::move(msg)));
    }
    auto ok = check_token(req.url, *token);
    if (!ok) return RequestorHelper::trans_error(std::move(ok).error());
  }
  return std::nullopt;
}

std::optional<BodyBudget::Lease> HandlerEndpoint::body_lease(const vesk_util::Request& req, uint64_t cap) const {
  // A declared length past the cap is refused unread, and needs none of the budget.
  const std::optional<uint64_t> len = req.body.len();
  const uint64_t want = len ? (*len > cap ? 0 : *len) : cap;
  return budget_->take(want, want <= kSmallBody ? 0 : kSmallBodyReserve);
}

Task<Response> HandlerEndpoint::process_request(HttpRequest req) const {
  std::optional<BodyBudget::Lease> lease;
  if (type_ == RequestType::Bind || type_ == RequestType::CreateRemoteRestoreTask) {
    lease = body_lease(req.req, type_ == RequestType::Bind ? kMaxBindBody : kMaxRestoreBody);
    if (!lease) {
      std::string msg = "too many request bodies being read, try again later";
      VESK_LOG_WARN(kTarget, "{}: {} bytes left of the budget", msg, budget_->left());
      // The body is dropped by the server within its discard bounds; past them it closes.
      co_return text_answer(std::move(msg), 503);
    }
  }
  switch (type_) {
    case RequestType::Check: co_return on_check_request(req.req);
    case RequestType::Bind: co_return co_await on_bind_request(std::move(req));
    case RequestType::GetSystemInfo: co_return co_await on_get_system_info_request(std::move(req));
    case RequestType::CreateRemoteRestoreTask:
      co_return co_await controller_.impl().restore_controller().process_create_remote_restore_task_request(
          std::move(req));
    case RequestType::GetRemoteRestoreTaskStatus:
      co_return co_await controller_.impl().restore_controller().process_get_remote_restore_task_status_request(
          std::move(req));
    case RequestType::GetRemoteRestoreTaskList:
      co_return co_await controller_.impl().restore_controller().process_get_remote_restore_task_list_request(
          std::move(req));
    case RequestType::AbortRemoteRestoreTask:
      co_return co_await controller_.impl().restore_controller().process_abort_remote_restore_task_request(
          std::move(req));
  }
  co_return RequestorHelper::new_response(500);
}

Response HandlerEndpoint::on_check_request(const vesk_util::Request& req) const {
  const std::string* caller = RequestorHelper::header(req, "vesk-remote-device");
  return record_answer(controller_.impl().check(caller ? std::string_view(*caller) : std::string_view()));
}

Task<Response> HandlerEndpoint::on_bind_request(HttpRequest req) const {
  auto read = req.req.body.read_string(kMaxBindBody);
  auto body = co_await vesk_runtime::timeout(kBodyReadLimit, std::move(read));
  ZarvyResult<ActivateInfo> info = body ? ActivateInfo::parse(*body) : ZarvyResult<ActivateInfo>(std::move(body).error());
  if (!info) {
    std::string msg = "parse bind info error: " + info.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    bool too_large = info.error().code() == ZarvyErrorCode::OutOfLimit;
    Response r = text_answer(std::move(msg), too_large ? 413 : 400);
    // What is left of a refused body is not worth reading.
    if (too_large || !body) r.headers.insert("connection", "close");
    co_return r;
  }
  Controller controller = controller_;
  auto job = [controller, activate = std::move(*info)]() mutable { return controller.bind(activate); };
  ZarvyResult<void> bound = co_await vesk_runtime::spawn_blocking(std::move(job));
  co_return record_answer(ActivateResult::from(bound).to_json());
}

Task<Response> HandlerEndpoint::on_get_system_info_request(HttpRequest) const {
  vesk_util::SystemInfo info = co_await vesk_util::system_info_manager().get_system_info();
  co_return record_answer(info.to_json());
}

}  // namespace qor_control
