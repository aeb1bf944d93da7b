// The HTTP message types: a body (a reader with an optional declared length, never yielding more
// than that length), requests and responses.
//
//   Request req(Method::Get, url);
//   req.headers.insert("accept", "*/*");
//   Response res(200); res.set_body(Body::from_string("{}"));
//   VESK_CO_TRY(std::string text, co_await res.body.read_string(64 * 1024));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_async_h1/http/headers.h"
#include "vesk_async_h1/http/status.h"
#include "vesk_async_h1/http/url.h"
#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1 {

class Body final : public AsyncRead {
 public:
  // An empty body: declared length 0.
  Body() = default;
  static Body from_bytes(Bytes bytes);
  static Body from_string(std::string text);
  static Body from_reader(std::unique_ptr<AsyncRead> reader, std::optional<uint64_t> len);

  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;
  // A text held in memory gives its storage to the next reusable_text() of this thread.
  ~Body();

  // An empty text to build a body in, for from_string: the storage of a body text that went
  // on this thread, so that a server answering with texts of about the same size reuses it.
  static std::string reusable_text();

  // The declared length; nullopt for a body of unknown length.
  std::optional<uint64_t> len() const { return len_; }
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override;
  // The bytes still to read when the body is held in memory (an empty body included), so that
  // a writer can send them without reading; nullopt for a body read from elsewhere.
  std::optional<ByteSpan> memory() const;
  // The whole body, refused with OutOfLimit when it is longer than `limit` bytes: a declared
  // length above the limit is refused before anything is read. Memory grows with the bytes
  // that arrive, never with what a peer declares.
  Task<ZarvyResult<Bytes>> read_all(uint64_t limit);
  Task<ZarvyResult<std::string>> read_string(uint64_t limit);

 private:
  // The bytes of a body held in memory, in whichever form it was given.
  ByteSpan held() const;

  std::unique_ptr<AsyncRead> reader_;  // null for a body held in memory
  Bytes bytes_;                        // held in memory, from bytes
  std::string text_;                   // held in memory, from a string: short ones need no allocation
  std::optional<uint64_t> len_ = 0;
  uint64_t consumed_ = 0;
};

// The trailer fields of a chunked body, filled once by the chunked decoder at the end of the
// body. Shared by the decoder and the message.
class TrailerSlot {
 public:
  // Gives false when trailers were sent before.
  bool send(Headers trailers);
  // The trailers, once the body has been read to its end.
  std::optional<Headers> take();

 private:
  std::mutex mu_;
  std::optional<Headers> trailers_;
  bool sent_ = false;
};

// Receives the connection handed over after a 101 answer.
using UpgradeHandler = std::function<void(std::shared_ptr<AsyncStream>)>;

struct Request {
  Request(Method m, Url u) : method(m), url(std::move(u)) {}
  Method method;
  Url url;
  std::string_view version = "HTTP/1.1";
  Headers headers;
  Body body;
  std::shared_ptr<TrailerSlot> trailers;  // set for chunked bodies

  void set_body(Body b) { body = std::move(b); }
  // "GET http://host/path"
  std::string debug_string() const;
};

struct Response {
  explicit Response(uint16_t s) : status(s) {}
  uint16_t status;
  Headers headers;
  Body body;
  std::shared_ptr<TrailerSlot> trailers;  // set for chunked bodies
  UpgradeHandler upgrade;                 // called with the connection after a 101 answer

  void set_body(Body b) { body = std::move(b); }
  std::string debug_string() const;
};

}  // namespace vesk_async_h1
