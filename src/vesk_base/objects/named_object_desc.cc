/*
 * Turns failures met while measuring, writing or reading a description into errors, log lines or a
 * fatal stop. The decoder's reports pass through static limiters, one per function and so shared
 * by all content types, while the encoder's do not. Apart from the fatal stop, control returns to
 * the codec, which fails with the error or, after a warning, reads on.
 */
#include "vesk_base/objects/named_object_desc.h"

#include "vesk_base/base/logged_error.h"

namespace vesk_base::objects_internal {

// Must not return, as it is declared noreturn: the size field already holds `measured`, so the
// bytes could not be read back correctly.
void content_size_mismatch(std::string_view what, uint16_t obj_type, size_t measured, size_t written) {
  std::string msg = fmt::format("{} content of obj_type {} wrote {} bytes but measured {}", what,
                                obj_type, written, measured);
  vesk_fatal(msg);
}

// Takes the type from the header, which may differ from the content type's own because decoding
// makes no type check.
ZarvyError unsupported_field(std::string_view field, uint16_t header_obj_type) {
  std::string msg = fmt::format("{} field not support for object type={}", field, header_obj_type);
  static LogLimiter limiter;
  return limited_error(limiter, kObjectImplTarget, ZarvyErrorCode::InvalidData, std::move(msg));
}

// What a decoder meets comes from remotes as often as they like: these lines and the errors
// below at most once a second each.
void desc_ext_warning(uint16_t obj_type, size_t len) {
  static LogLimiter limiter;
  limited_line(limiter, kObjectImplTarget,
               fmt::format("read unknown ext content! len={}, obj_type:{}, obj_type_code:{}", len, obj_type,
                           obj_type_code_name(obj_type)),
               log::Level::Warn);
}

ZarvyError desc_ext_overflow(uint16_t obj_type, size_t len, size_t left) {
  std::string msg = fmt::format("read unknown body ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                                obj_type, len, left);
  static LogLimiter limiter;
  return limited_error(limiter, kObjectImplTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
}

ZarvyError desc_content_overflow(size_t size, size_t left) {
  std::string msg = fmt::format("invalid desc content buffer size: expect={}, buf={}", size, left);
  static LogLimiter limiter;
  return limited_error(limiter, kObjectImplTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
}

// Not a failure: the caller resumes after the whole window. With size 10 and 7 bytes read, `left`
// is 3 and reading goes on at byte 10.
void desc_content_leftover(uint16_t obj_type, size_t size, size_t left) {
  static LogLimiter limiter;
  limited_line(limiter, kObjectImplTarget,
               fmt::format("decode desc content buffer but remaining buf is not empty: obj_type={}, "
                           "desc_content_size={}, remaining={}",
                           obj_type, size, left),
               log::Level::Warn);
}

// The size field has 16 bits, so 65536 would be cast to 0.
ZarvyError desc_content_too_large(size_t size) {
  std::string msg = fmt::format("desc content encode length extend max limit! len={}, max={}", size, 65535);
  VESK_LOG_ERROR(kObjectImplTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
}

// Both `need` and `have` count the header too.
ZarvyError desc_short_buffer(uint16_t obj_type, size_t need, size_t have) {
  return ZarvyError(ZarvyErrorCode::OutOfLimit,
                    fmt::format("[raw_encode] not enough buffer for NamedObjectDesc, obj_type:{}, obj_type_code:{}, "
                                "except={}, got={}",
                                obj_type, obj_type_code_name(obj_type), need, have));
}

}  // namespace vesk_base::objects_internal
