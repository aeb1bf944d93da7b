// The return type of every asynchronous function: a coroutine of the runtime's executor.
// Fallible ones return Task<ZarvyResult<T>>. Light on purpose (only Asio's awaitable), so that
// interfaces can name it without pulling in the runtime.
//
//   Task<ZarvyResult<size_t>> read(MutByteSpan buf);
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vesk_runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace vesk_runtime
