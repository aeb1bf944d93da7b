// The stack's alarm thread, under the name the tests know it by.
#pragma once

#include "vesk_wuq/stack/alarm_thread.h"

namespace vesk_wuq::testing {
using vesk_wuq::ThreadAlarms;
}  // namespace vesk_wuq::testing
