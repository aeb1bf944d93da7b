// Where a chunk request goes: the local chunk manager on 127.0.0.1, a device's chunk port over a
// new TCP connection, or a device over a reliable stream the caller already opened (the
// transport's pooled stream). A context serves one request: taking its stream out consumes it.
//
//   ChunkSourceContext local = ChunkSourceContext::source_http_local(my_id);
//   ChunkSourceContext tcp = ChunkSourceContext::new_http(my_id, "192.168.1.5", 5310);
//   ChunkSourceContext wuq = ChunkSourceContext::source_http_wuq_remote(my_id, std::move(stream));
//   get_vport(local.get_end_point());   // 1310
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk_async_h1/http/url.h"
#include "vesk_async_h1/io/stream.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_chunk_client {

using vesk_base::DeviceId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// The local chunk manager's port.
inline constexpr uint16_t kLocalChunkPort = 1310;
// The central web host that names the chunk manager in requests sent over a stream. It is
// never contacted: it gives those requests their Host header and path prefix only.
inline constexpr std::string_view kDefaultCentralHost = "central.vesk";

// What a chunk client reads of a context, in this order: the end point, then the stream.
class ChunkClientContext {
 public:
  virtual ~ChunkClientContext() = default;
  // The base address that a command is appended to, e.g. "http:127.0.0.1:1310".
  virtual const std::string& get_end_point() const = 0;
  // The stream to send over, for a source reached over the transport; null for the others.
  // Consumes the context.
  virtual std::shared_ptr<vesk_async_h1::AsyncStream> get_wuq_stream() && = 0;
};

class ChunkSourceContext final : public ChunkClientContext {
 public:
  // The local chunk manager, "http:127.0.0.1:1310" (a test may give another port).
  static ChunkSourceContext source_http_local(const DeviceId& device_id, uint16_t port = kLocalChunkPort);
  // A device's chunk service over TCP: "http:" + host + ":" + port.
  static ChunkSourceContext new_http(const DeviceId& device_id, std::string_view host, uint16_t port);
  // A device over an open stream: the central chunk manager's address, "http://<central
  // host>/chunk_manager", gives the path and the Host header; the bytes go over `stream`.
  static ChunkSourceContext source_http_wuq_remote(const DeviceId& device_id,
                                                   std::shared_ptr<vesk_async_h1::AsyncStream> stream,
                                                   std::string_view central_host = kDefaultCentralHost);

  const std::string& get_end_point() const override { return end_point_; }
  std::shared_ptr<vesk_async_h1::AsyncStream> get_wuq_stream() && override { return std::move(stream_); }
  uint16_t vport() const { return vport_; }
  const DeviceId& device_id() const { return device_id_; }

 private:
  ChunkSourceContext(const DeviceId& device_id, std::string end_point, uint16_t vport,
                     std::shared_ptr<vesk_async_h1::AsyncStream> stream)
      : stream_(std::move(stream)), end_point_(std::move(end_point)), vport_(vport), device_id_(device_id) {}

  std::shared_ptr<vesk_async_h1::AsyncStream> stream_;
  std::string end_point_;
  uint16_t vport_;
  DeviceId device_id_;
};

// An address text parsed as browsers read it: for the special schemes (http, https, ws, wss,
// ftp) slashes after the scheme are optional, so "http:127.0.0.1:1310/get_chunk" names host
// 127.0.0.1 as "http://127.0.0.1:1310/get_chunk" does.
ZarvyResult<vesk_async_h1::Url> parse_address(std::string_view text);

// The port an address names: its explicit port, else its scheme's default, else 80. An address
// that does not parse gives 80 as well.
uint16_t get_vport(std::string_view url);

}  // namespace vesk_chunk_client
