// The alarms a stack opened without any runs on (one of the runtime's workers), under the name
// the stream tests and benchmarks that drive streams without a stack know them by.
#pragma once

#include "vesk_runtime/alarm.h"

namespace vesk_wuq::testing {
using ThreadAlarms = vesk_runtime::WorkerAlarmFactory;
}  // namespace vesk_wuq::testing
