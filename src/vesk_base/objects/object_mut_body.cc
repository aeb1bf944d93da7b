/*
 * Out-of-line helpers for the body template: the decode reports share one rate limit per function
 * across every content type, because these functions are not templates and each static limiter
 * exists once.
 */
#include "vesk_base/objects/object_mut_body.h"

#include "vesk_base/base/logged_error.h"

namespace vesk_base::objects_internal {

ZarvyError body_decode_failure(ZarvyErrorCode code, std::string msg) {
  static LogLimiter limiter;
  return limited_error(limiter, kObjectTarget, code, std::move(msg));
}

// What a decoder meets comes from remotes as often as they like: at most a line a second each.
void body_ext_warning(size_t len, std::string_view body) {
  static LogLimiter limiter;
  limited_line(limiter, kObjectTarget, fmt::format("read unknown body ext content! len={}, body={}", len, body),
               log::Level::Warn);
}

uint64_t next_update_time(uint64_t cur, uint64_t now) {
  // Equal times count as not older: with 100 stored, a clock at 100 keeps 100, while a clock at 90
  // yields 101.
  if (now >= cur) return now;
  VESK_LOG_WARN(kObjectTarget, "object body new time is older than current time! now={}, cur={}", now,
                cur);
  return cur + 1;
}

// Only warns: the decoder then advances by the framed size, so with size 10 and 3 left those 3
// bytes are skipped and decoding continues.
void body_content_leftover(uint16_t obj_type, size_t size, size_t left) {
  static LogLimiter limiter;
  limited_line(limiter, kObjectTarget,
               fmt::format("decode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
                           obj_type, size, left),
               log::Level::Warn);
}

ZarvyError body_hash_leftover(uint16_t obj_type, size_t size, size_t left) {
  std::string msg = fmt::format(
      "encode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}", obj_type, size, left);
  // Logged on each call, with no limiter, and the same text goes into the returned error.
  VESK_LOG_ERROR(kObjectTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::InternalError, std::move(msg));
}

}  // namespace vesk_base::objects_internal
