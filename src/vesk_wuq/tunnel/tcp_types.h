// The faces of a TCP connection that protocol state holds, apart from the socket itself: an
// outgoing connection not yet confirmed, an accepted one not yet answered, and a confirmed one
// that carries boxes and raw data. The shell's connection objects (interface/tcp/connection.h)
// implement them; the TCP tunnel and the containers hold and test against them without a socket.
//
//   std::shared_ptr<tcp::PackageConnection> c = ...;      // a confirmed connection
//   Bytes buf(tcp::kTcpBufferSize);
//   VESK_TRY(c->send_package(buf, package));               // one box, written whole
//   c->close();                                            // wakes its reader
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/try.h"
#include "vesk_wuq/protocol/package_box.h"

namespace vesk_wuq::tcp {

using vesk_base::Endpoint;

// The buffer every first box, confirm and receive loop reads frames into.
inline constexpr size_t kTcpBufferSize = 30720;
// A data piece's slot in the piece ring: a 2-byte big-endian length, the piece, zero padding.
inline constexpr size_t kPieceSlotLen = 1472;
inline constexpr size_t kMaxPieceLen = kPieceSlotLen - 2;
// A raw-data frame's payload: 1 to 0x7FFF bytes (0 or more would read as a box header).
inline constexpr size_t kMaxRawPayload = 0x7FFF;

// Any connection of the TCP side: its endpoints and the device and key it serves.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const Endpoint& local() const = 0;
  virtual const Endpoint& remote() const = 0;
  virtual const DeviceId& remote_device_id() const = 0;
  virtual const MixAesKey& key() const = 0;
  virtual std::string to_string() const = 0;
};

// An outgoing connection, open but not yet confirmed by a first box.
class OutgoingConnection : public Connection {};

// A connection the listener accepted, its first box read and checked, not yet answered.
class AcceptedConnection : public Connection {};

// A confirmed connection. One writer at a time: every frame leaves whole.
class PackageConnection : public Connection {
 public:
  // One box holding `package` under the connection's key, encoded into `buf` and written whole.
  virtual ZarvyResult<void> send_package(MutByteSpan buf, const protocol::DynamicPackage& package) = 0;
  // `buf`: 2 free bytes, then 1 to 0x7FFF payload bytes (InvalidParam otherwise); the frame
  // header goes into the free bytes and the buffer is written whole.
  virtual ZarvyResult<void> send_raw_buffer(MutByteSpan buf) = 0;
  // Several raw frames in one write: `frames` is a run of records, each a u16 big-endian
  // payload length (1 to 0x7FFF) and the payload; each length is replaced by its frame header
  // and the whole written at once. InvalidParam, with nothing written, for a record that is
  // cut or out of bounds.
  virtual ZarvyResult<void> send_raw_frames(MutByteSpan frames) = 0;
  // The records of several such runs, in order (a ring's slots, where they lie): one write
  // where the connection can, else a send_raw_frames per run.
  virtual ZarvyResult<void> send_raw_frame_runs(std::span<const MutByteSpan> runs) {
    for (const MutByteSpan run : runs) VESK_TRY(send_raw_frames(run));
    return {};
  }
  // Shuts both directions: a read or a flush under way wakes with an error.
  virtual void close() = 0;
};

}  // namespace vesk_wuq::tcp
