// Runs a task to its end on the shared runtime, for tests.
#pragma once

#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace vesk_async_h1::testing {

template <class T>
T run(vesk_runtime::Task<T> task) {
  auto r = vesk_runtime::block_on(std::move(task));
  if (!r.has_value()) {
    ADD_FAILURE() << "task failed: " << r.error().msg();
    std::abort();
  }
  return std::move(r).value();
}

inline void run_void(vesk_runtime::Task<void> task) {
  auto r = vesk_runtime::block_on(std::move(task));
  if (!r.has_value()) ADD_FAILURE() << "task failed: " << r.error().msg();
}

}  // namespace vesk_async_h1::testing
