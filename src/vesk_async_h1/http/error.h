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
#include <variant>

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

// A value of T or an HttpError, with the member names of std::expected.
template <class T>
class [[nodiscard]] HttpResult {
 public:
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, HttpResult> &&
                                              !std::is_same_v<std::decay_t<U>, HttpError>,
                                          int> = 0>
  HttpResult(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  HttpResult(HttpError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  HttpError& error() & { return std::get<1>(v_); }
  const HttpError& error() const& { return std::get<1>(v_); }
  HttpError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, HttpError> v_;
};

template <>
class [[nodiscard]] HttpResult<void> {
 public:
  HttpResult() = default;
  HttpResult(HttpError e) : e_(std::move(e)) {}  // NOLINT
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  HttpError& error() & { return *e_; }
  const HttpError& error() const& { return *e_; }
  HttpError&& error() && { return std::move(*e_); }

 private:
  std::optional<HttpError> e_;
};

}  // namespace vesk_async_h1
