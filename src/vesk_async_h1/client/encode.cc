#include "vesk_async_h1/client/encode.h"

#include "vesk_async_h1/internal/head_writer.h"

namespace vesk_async_h1::client {

ZarvyResult<void> Encoder::build_head() {
  const Url& url = request_.url;
  std::string head = internal::MessageWriter::head_text();
  if (request_.method == Method::Connect) {
    if (!url.has_host()) return io_error(ZarvyErrorCode::InvalidData, "Missing hostname");
    auto port = url.port_or_known_default();
    if (!port) return io_error(ZarvyErrorCode::InvalidData, "Unexpected scheme with no default port");
    head += "CONNECT ";
    head += url.host();
    head += ":" + std::to_string(*port);
  } else {
    head += method_name(request_.method);
    head += ' ';
    head += url.path().empty() ? std::string("/") : url.path();
    if (url.query()) {
      head += '?';
      head += *url.query();
    }
  }
  head += " HTTP/1.1\r\n";

  Headers& h = request_.headers;
  if (!h.contains("host")) {
    if (!url.has_host()) return io_error(ZarvyErrorCode::InvalidData, "Missing hostname");
    std::string host = url.host();
    if (url.port()) host += ":" + std::to_string(*url.port());
    h.insert("host", std::move(host));
  }
  if (request_.method == Method::Connect) h.insert("proxy-connection", "keep-alive");
  // Exactly one framing header goes out: a caller's own other one would let a peer read a
  // different message boundary than the one we send.
  if (auto len = request_.body.len()) {
    h.insert("content-length", std::to_string(*len));
    h.remove("transfer-encoding");
  } else {
    h.insert("transfer-encoding", "chunked");
    h.remove("content-length");
  }
  VESK_TRY(internal::write_header_lines(head, internal::sorted_entries(h, true)));
  head += "\r\n";
  writer_.start(std::move(head), std::move(request_.body), true);
  request_.body = Body();
  return {};
}

ZarvyResult<std::optional<std::array<ByteSpan, 2>>> Encoder::in_memory_parts() {
  using Parts = std::optional<std::array<ByteSpan, 2>>;
  if (writer_.state() != internal::MessageWriter::State::Start || !request_.body.len() || !request_.body.memory())
    return Parts{};
  VESK_TRY(build_head());
  return writer_.parts();
}

Task<ZarvyResult<size_t>> Encoder::read(MutByteSpan buf) {
  if (writer_.state() == internal::MessageWriter::State::Start) VESK_CO_TRY(build_head());
  co_return co_await writer_.read(buf);
}

std::string Encoder::debug_string() const {
  static constexpr const char* kStates[] = {"Start", "Head", "Body", "Body", "End"};
  return "Encoder { request: " + request_.debug_string() + ", state: " +
         kStates[static_cast<int>(writer_.state())] + " }";
}

}  // namespace vesk_async_h1::client
