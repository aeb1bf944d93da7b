// The bind API's answer forms: a record (200, JSON under the plain-text content type), an
// error (status from the error-to-status table, the error's JSON object), a body that could
// not be read (its text as plain text), and header reading.
//
//   co_return RequestorHelper::trans_error(ZarvyError(ZarvyErrorCode::NotFound, "x"));  // 404
//   co_return record_answer(result.to_json());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_async_h1/http/message.h"
#include "vesk_base/base/error.h"

namespace qor_control {

using vesk_async_h1::Request;
using vesk_async_h1::Response;

struct ZarvyErrorStatusCodeTrans {
  // The HTTP status of an error code; codes without a row give 500 after a warning.
  static uint16_t zarvy_error_to_status_code(vesk_base::ZarvyErrorCode code);
};

struct RequestorHelper {
  // The error's status, its JSON object as body, content type "application/json".
  static Response trans_error(vesk_base::ZarvyError e);
  // An empty answer.
  static Response new_response(uint16_t status);
  // The header's last value; a missing header fails NotFound "header not found: <name>".
  static vesk_base::ZarvyResult<std::string> decode_header(const Request& req, std::string_view name);
  // The same without a copy: null, after the same log line, when the header is missing.
  static const std::string* header(const Request& req, std::string_view name);
};

// 200 with `json` under "text/plain;charset=utf-8".
Response record_answer(std::string json);
// `status` with `json` under "application/json".
Response json_answer(uint16_t status, std::string json);
// `status` (400 unless said) with `text` under "text/plain;charset=utf-8".
Response text_answer(std::string text, uint16_t status = 400);

}  // namespace qor_control
