/*
 * Renders an HTTP error as "status: message" and passes that text on as a ZarvyError.
 */
#include "vesk_async_h1/http/error.h"

namespace vesk_async_h1 {

std::string HttpError::to_string() const { return std::to_string(status_) + ": " + message_; }

vesk_base::ZarvyError HttpError::into_zarvy() const {
  return {vesk_base::ZarvyErrorCode::HttpError, to_string()};
}

}  // namespace vesk_async_h1
