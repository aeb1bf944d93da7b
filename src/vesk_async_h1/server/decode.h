// Reading one request head on the server side: the head is gathered line by line (at most 8191
// bytes, ending in CR LF CR LF), parsed, checked and turned into a request with its body.
//
//   VESK_CO_TRY(auto decoded, co_await server::decode(conn));
//   if (!decoded) return;   // the client ended the connection before a complete head
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "vesk_async_h1/http/error.h"
#include "vesk_async_h1/http/head_scan.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/io/buf_reader.h"
#include "vesk_runtime/async_mutex.h"

namespace vesk_async_h1::server {

// Told around each read of a request body, so that whoever holds many connections can tell a
// body that trickles in from one that arrives. Called from the connection's task.
class BodyWatch {
 public:
  virtual ~BodyWatch() = default;
  // A read of the body starts (it may wait for the client). Gives false when the connection was
  // chosen to be closed: the read then fails.
  virtual bool body_wait() noexcept { return true; }
  // That read ended, with `n` bytes (0 at the end of the body or on a failure).
  virtual void body_read(size_t n) noexcept { (void)n; }
};

struct ServerOptions {
  // When set, a head must arrive within this time from the start of its decode.
  std::optional<std::chrono::steady_clock::duration> head_read_timeout = std::chrono::seconds(60);
  // What the handler left of a request body is read and dropped after the answer, so that the
  // connection can serve on; past this many bytes or this time the connection is closed
  // instead, so that a refused upload cannot keep it reading for as long as its client sends.
  uint64_t body_discard_limit = uint64_t{1} << 20;
  std::chrono::steady_clock::duration body_discard_timeout = std::chrono::seconds(5);
  // After an answer that closes the connection, what the client still sends is read and dropped
  // for this long at most (and this many bytes), so that the close does not reset the
  // connection before the client has read the answer; the rest of a body is not read.
  uint64_t close_drain_limit = 256 * 1024;
  std::chrono::steady_clock::duration close_drain_timeout = std::chrono::seconds(1);
};

// The reader of a request body shared by the request and the connection, under one lock, so
// that both read the same position.
struct SharedBodyReader {
  vesk_runtime::AsyncMutex mutex;
  std::unique_ptr<AsyncRead> reader;
  BodyWatch* watch = nullptr;  // told around every read when set
};

// The connection's own handle on the request body: what the handler left is read through it
// and thrown away after the answer, so that the next request can be read.
class BodyReader {
 public:
  enum class Kind : uint8_t { Chunked, Fixed, NoBody };
  BodyReader() = default;
  BodyReader(Kind k, std::shared_ptr<SharedBodyReader> s) : kind_(k), shared_(std::move(s)) {}
  Kind kind() const { return kind_; }
  Task<ZarvyResult<size_t>> read(MutByteSpan buf);
  // Every read of the body from here on, the handler's and the discard's, is told to `watch`,
  // which must outlive the body.
  void watch_with(BodyWatch* watch);

 private:
  Kind kind_ = Kind::NoBody;
  std::shared_ptr<SharedBodyReader> shared_;
};

// Which of the fields that serving looks at a head has, as decoding saw them: a name not
// there need not be searched for in the map again.
struct HeadNames {
  bool connection = false;
  bool upgrade = false;
};

struct Decoded {
  Request request{Method::Get, Url()};
  BodyReader body_reader;
  HeadNames names;
};

// No request (nullopt) when the connection ended before a complete head. `reader` is the
// connection's read buffer, kept across its requests so that bytes of the next request read
// ahead while a body was discarded are not lost; a new one is made when absent.
Task<HttpResult<std::optional<Decoded>>> decode(std::shared_ptr<AsyncStream> conn,
                                                std::shared_ptr<BufReader> reader = nullptr);

// The same without I/O, when the read buffer already holds a whole head or the start of one
// too long to be a head; nullopt when more bytes must be read first (decode reads them).
std::optional<HttpResult<std::optional<Decoded>>> decode_buffered(const std::shared_ptr<AsyncStream>& conn,
                                                                  const std::shared_ptr<BufReader>& reader);

// The pure half of decode: a complete head (its bytes up to and including the final CR LF CR LF)
// parsed, checked and turned into a request without its body, with the body's framing and
// whether the client waits for "100 Continue".
struct RequestFromHead {
  Request request{Method::Get, Url()};
  BodyFraming framing;
  bool wants_continue = false;
  HeadNames names;
};
HttpResult<RequestFromHead> request_from_head(std::string_view head);

// The URL of a parsed head: absolute targets as given, origin-form targets on the Host value,
// CONNECT authorities as http://authority/.
HttpResult<Url> url_from_request_head(std::string_view method, std::optional<std::string_view> target,
                                      std::optional<std::string_view> host);

}  // namespace vesk_async_h1::server
