/*
 * Builds, logs and returns the errors of ProtobufCodecHelper's failing steps. Encoding failures go
 * through logged_error, decoding failures through limited_error with a limiter.
 */
#include "vesk_base/codec/protobuf/protobuf_helper.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base::codec_internal {

namespace {
constexpr const char* kTarget = "vesk_base::codec::protobuf::protobuf_helper";

}  // namespace

ZarvyError to_message_failure(const ZarvyError& cause) {
  return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                      "convert protobuf origin to protobuf::Message error! " + cause.to_string());
}

ZarvyError encode_failure(size_t need, size_t have) {
  // raw_encode also comes here when the writer fails or its count differs from the measured size,
  // so `have` can be as large as `need` or larger.
  return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                      fmt::format("encode protobuf::Message to stream error! "
                                  "buffer too small: need {}, have {}",
                                  need, have));
}

// Bodies decoded here come from remotes too, who can have these lines written at will: at most
// one a second each.
ZarvyError decode_failure(const ZarvyError& cause) {
  // Outside the template, so one limiter serves all content types and threads;
  // from_message_failure has its own, so neither uses up the other's allowance.
  static LogLimiter limiter;
  return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                       "decode protobuf::Message from stream error! " + cause.msg());
}

ZarvyError from_message_failure(const ZarvyError& cause) {
  static LogLimiter limiter;
  // The cause's full text goes in, as its code is replaced by InvalidFormat.
  return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                       "convert protobuf message to type error! " + cause.to_string());
}

}  // namespace vesk_base::codec_internal
