#include "qor_control/requestor_helper.h"

#include "vesk_base/base/log.h"

namespace qor_control {

using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyErrorTag;

namespace {
constexpr std::string_view kTarget = "vesk_lib::base::requestor_helper";
constexpr std::string_view kText = "text/plain;charset=utf-8";
}  // namespace

uint16_t ZarvyErrorStatusCodeTrans::zarvy_error_to_status_code(ZarvyErrorCode code) {
  switch (code.tag()) {
    case ZarvyErrorTag::Ok: return 204;
    case ZarvyErrorTag::InvalidParam:
    case ZarvyErrorTag::InvalidFormat:
    case ZarvyErrorTag::InvalidInput:
    case ZarvyErrorTag::InvalidData: return 400;
    case ZarvyErrorTag::PermissionDenied:
    case ZarvyErrorTag::Reject: return 403;
    case ZarvyErrorTag::NotFound:
    case ZarvyErrorTag::InnerPathNotFound: return 404;
    case ZarvyErrorTag::Ignored: return 406;
    case ZarvyErrorTag::AlreadyExists: return 409;
    case ZarvyErrorTag::RangeNotSatisfiable: return 416;
    case ZarvyErrorTag::Unknown: return 500;
    case ZarvyErrorTag::NotHandled: return 501;
    case ZarvyErrorTag::Timeout:
    case ZarvyErrorTag::ErrorState:
    case ZarvyErrorTag::ConnectFailed:
    case ZarvyErrorTag::ConnectInterZoneFailed: return 504;
    default:
      VESK_LOG_WARN(kTarget, "unknown error code: {}", code.into_u16());
      return 500;
  }
}

Response RequestorHelper::trans_error(vesk_base::ZarvyError e) {
  Response r(ZarvyErrorStatusCodeTrans::zarvy_error_to_status_code(e.code()));
  r.headers.insert("content-type", "application/json");
  r.set_body(vesk_async_h1::Body::from_string(e.encode_string()));
  return r;
}

Response RequestorHelper::new_response(uint16_t status) { return Response(status); }

namespace {
std::string header_not_found(std::string_view name) { return "header not found: " + std::string(name); }
}  // namespace

const std::string* RequestorHelper::header(const Request& req, std::string_view name) {
  const std::string* v = req.headers.last(name);
  if (v == nullptr) VESK_LOG_ERROR(kTarget, "{}", header_not_found(name));
  return v;
}

vesk_base::ZarvyResult<std::string> RequestorHelper::decode_header(const Request& req, std::string_view name) {
  const std::string* v = header(req, name);
  if (v == nullptr) return vesk_base::ZarvyError(ZarvyErrorCode::NotFound, header_not_found(name));
  return *v;
}

Response record_answer(std::string json) {
  Response r(200);
  r.headers.insert("content-type", kText);
  r.set_body(vesk_async_h1::Body::from_string(std::move(json)));
  return r;
}

Response json_answer(uint16_t status, std::string json) {
  Response r(status);
  r.headers.insert("content-type", "application/json");
  r.set_body(vesk_async_h1::Body::from_string(std::move(json)));
  return r;
}

Response text_answer(std::string text, uint16_t status) {
  Response r(status);
  r.headers.insert("content-type", kText);
  r.set_body(vesk_async_h1::Body::from_string(std::move(text)));
  return r;
}

}  // namespace qor_control
