// The transport's long jobs on threads of their own: each job started is one thread, joined
// when its handle goes. A thread the system refuses is a null handle, not an exception.
//
//   vesk_base::Executor& threads = vesk_wuq::interface::thread_executor();
//   auto job = threads.start([&] { loop(); });
#pragma once

#include "vesk_base/base/executor.h"

namespace vesk_wuq::interface {

// The process's one; stateless, so it lives for the whole process.
vesk_base::Executor& thread_executor();

}  // namespace vesk_wuq::interface
