// The bind API's route table and the endpoint behind every route: Host and Origin checks,
// the access-token check of the token-checking server, then the handler of the route's kind.
//
//   GET /check, POST /bind, POST /activate, GET /system_info, POST /restore,
//   GET /restore/:task_id, DELETE /restore/:task_id, GET /restore/tasks
//   (each also with a trailing "/").
//
//   RoutingServer s = HttpServer::new_server();
//   HandlerEndpoint::register_server(controller, token, s);   // token: nullopt on the private server
//   HttpServer server(std::move(s));
//
// Every request, before its handler:
//  - a host it is served under (the Host header's, or an absolute-form target's) that names a
//    domain other than localhost (rather than an IP address) is refused 403, so a page of a
//    rebound domain cannot reach the API;
//  - on the token-checking server, and on every server for a request that carries an Origin
//    header (a web page), the query must carry access_token=<token>: missing 400, wrong 403.
//    The comparison takes the same time whatever the value, and a wrong value is logged by
//    its length only.
// Bodies are capped before they are read (64 KiB for a bind or a restore; 413 past it) and must
// arrive within 30 seconds; the bodies being read at once share one budget (503 past it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qor_control/body_budget.h"
#include "qor_control/controller.h"
#include "vesk_util/interface/http_server.h"

namespace qor_control {

// A real bind body is under 4 KiB.
inline constexpr uint64_t kMaxBindBody = 64 * 1024;

enum class RequestType : uint8_t {
  Check,
  Bind,
  GetSystemInfo,
  CreateRemoteRestoreTask,
  GetRemoteRestoreTaskStatus,
  GetRemoteRestoreTaskList,
  AbortRemoteRestoreTask,
};

class HandlerEndpoint {
 public:
  HandlerEndpoint(std::optional<std::string> access_token, Controller controller, RequestType type,
                  std::shared_ptr<BodyBudget> budget)
      : access_token_(std::move(access_token)), controller_(std::move(controller)), type_(type),
        budget_(std::move(budget)) {}

  // Registers the whole table, then the controller's external endpoints (taken from it, so
  // only the first server registered gets them). Servers given one budget share it; null: a
  // budget of this server's own.
  static void register_server(Controller controller, std::optional<std::string> access_token,
                              vesk_util::RoutingServer& server, std::shared_ptr<BodyBudget> budget = nullptr);

  // Always gives an answer. A request refused by the checks is answered before the returned
  // task runs; the route's work runs in it.
  vesk_util::Task<vesk_util::Response> call(vesk_util::HttpRequest&& req) const;
  // The answer of a route whose work needs no wait (the check), made in the call.
  vesk_util::Response answer_now(const vesk_util::Request& req) const;

  // The token check of one request: InvalidParam without the query pair, PermissionDenied for
  // another value.
  static ZarvyResult<void> check_token(const vesk_async_h1::Url& url, const std::string& token);
  // Whether a Host header value names an IP address or localhost (with or without a port).
  static bool host_allowed(std::string_view host);

 private:
  // The Host, Origin and token checks: the answer of a refused request, nullopt otherwise.
  std::optional<vesk_util::Response> refusal(const vesk_util::Request& req) const;
  // The route's work, after the checks.
  vesk_util::Task<vesk_util::Response> process_request(vesk_util::HttpRequest req) const;
  vesk_util::Response on_check_request(const vesk_util::Request& req) const;
  vesk_util::Task<vesk_util::Response> on_bind_request(vesk_util::HttpRequest req) const;
  vesk_util::Task<vesk_util::Response> on_get_system_info_request(vesk_util::HttpRequest req) const;
  // The budget a body of this request needs, capped at `cap`; nullopt when it is spent.
  std::optional<BodyBudget::Lease> body_lease(const vesk_util::Request& req, uint64_t cap) const;

  std::optional<std::string> access_token_;
  Controller controller_;
  RequestType type_;
  std::shared_ptr<BodyBudget> budget_;
};

}  // namespace qor_control
