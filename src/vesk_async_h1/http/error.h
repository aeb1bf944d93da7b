// The failure value of the HTTP/1.1 codec: a status code (500 for codec failures, 400 for a
// request's bad or conflicting length, 504 for a client deadline), a message, and the foreign
// failure it came from.
//
//   HttpResult<Response> r = co_await client::connect(stream, std::move(req));
//   if (!r) log(r.error().status(), r.error().message());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk_base/base/error.h"

namespace vesk_async_h1 {

class HttpError {
 public:
  HttpError(uint16_t status, std::string message) : status_(status), message_(std::move(message)) {}
  HttpError(uint16_t status, std::string message, vesk_base::ZarvyError cause)
      : status_(status), message_(std::move(message)), cause_(std::move(cause)) {}
  // A foreign failure whose own text is the message.
  static HttpError from_cause(uint16_t status, vesk_base::ZarvyError cause) {
    std::string m = cause.msg();
    return HttpError(status, std::move(m), std::move(cause));
  }

  uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::optional<vesk_base::ZarvyError>& cause() const { return cause_; }
  // "<status>: <message>"
  std::string to_string() const;
  // The system's error: code HttpError, the same text.
  vesk_base::ZarvyError into_zarvy() const;

 private:
  uint16_t status_;
  std::string message_;
  std::optional<vesk_base::ZarvyError> cause_;
};

// A value of T or an HttpError; VESK_TRY and VESK_CO_TRY work with it as with ZarvyResult.
template <class T>
using HttpResult = vesk_base::BasicResult<T, HttpError>;

}  // namespace vesk_async_h1
