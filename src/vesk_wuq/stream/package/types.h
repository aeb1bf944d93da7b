// What the package stream's halves share: the poll-and-waker shape of the application side,
// the batch of packages an operation produces for the stream to send, the handler result, and
// the narrow interface through which a stream's packages leave (the remote's UDP tunnel in the
// stack, an in-process link in tests).
//
//   Batch batch;
//   Poll<size_t> r = writer.write(bytes, waker, batch);   // nullopt: pending, waker kept
//   stream.send_packages(batch);
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vesk_base/base/result.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

// Called once to resume a pending operation; must not block (the shell posts to a worker).
using Waker = std::function<void()>;

// Ready with a result, or pending (nullopt) with the caller's waker kept.
template <class T>
using Poll = std::optional<ZarvyResult<T>>;

// The packages one operation produces, in sending order. The stream only ever builds
// SessionData.
using Batch = std::vector<protocol::SessionData>;

// Where a stream's packages leave. The stream fills `session_id` and the acknowledgement
// fields before the call.
class SessionDataSender {
 public:
  virtual ~SessionDataSender() = default;
  // Sends one package; returns the bytes it took on the wire.
  virtual ZarvyResult<size_t> send_session_data(const protocol::SessionData& package) = 0;
  // The packages of one pass, in order; results[i] (as long as `packages`) is what
  // send_session_data gives the i-th. A sender over a socket sends them together.
  virtual void send_session_datas(std::span<const protocol::SessionData> packages,
                                  std::span<ZarvyResult<size_t>> results) {
    for (size_t i = 0; i < packages.size(); ++i) results[i] = send_session_data(packages[i]);
  }
};

namespace internal {
// memcpy with a null source is undefined even for 0 bytes, and an empty span may hold one.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}
}  // namespace internal

// The largest payload of one stream package.
inline constexpr uint64_t kStreamBlockSize = 1292;

}  // namespace vesk_wuq
