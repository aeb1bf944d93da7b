/*
 * Builds the NotSupport error for an unknown union tag, from the place the caller passes.
 */
#include "vesk_base_meta/internal/codec.h"

#include <fmt/format.h>

namespace vesk_base_meta::internal {

ZarvyError not_support(const char* file, int line) {
  return ZarvyError(ZarvyErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", file, line));
}

}  // namespace vesk_base_meta::internal
