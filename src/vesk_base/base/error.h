// The system's errors, in one include: the codes (error_code.h), the error (zarvy_error.h), the
// value-or-error result (result.h) and the early-return macros (try.h).
//
//   ZarvyResult<int> parse(std::string_view s) {
//     if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "empty");
//     return 42;
//   }
//   ZarvyResult<void> caller() { VESK_TRY(int v, parse("x")); ... return {}; }
#pragma once

#include "vesk_base/base/error_code.h"
#include "vesk_base/base/result.h"
#include "vesk_base/base/try.h"
#include "vesk_base/base/zarvy_error.h"
