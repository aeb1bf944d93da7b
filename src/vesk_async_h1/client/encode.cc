#include "vesk_async_h1/client/encode.h"

#include "vesk_async_h1/internal/head_writer.h"

namespace vesk_async_h1::client {

ZarvyResult<void> Encoder::build_head() {
  const Url& url = request_.url;
  std::string head;
  head.reserve(128);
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
  head_ = std::move(head);
  return {};
}

ZarvyResult<std::optional<std::array<ByteSpan, 2>>> Encoder::in_memory_parts() {
  using Parts = std::optional<std::array<ByteSpan, 2>>;
  if (state_ != State::Start || !request_.body.len()) return Parts{};
  std::optional<ByteSpan> body = request_.body.memory();
  if (!body) return Parts{};
  VESK_TRY(build_head());
  state_ = State::Head;
  ByteSpan head(reinterpret_cast<const uint8_t*>(head_.data()), head_.size());
  return Parts(std::array<ByteSpan, 2>{head, *body});
}

Task<ZarvyResult<size_t>> Encoder::read(MutByteSpan buf) {
  for (;;) {
    switch (state_) {
      case State::Start:
        VESK_CO_TRY(build_head());
        state_ = State::Head;
        break;
      case State::Head:
        if (head_pos_ < head_.size()) co_return internal::hand_out(head_, head_pos_, buf);
        body_ = internal::take_framed_body(request_.body);
        state_ = State::Body;
        break;
      case State::Body: {
        VESK_CO_TRY(size_t n, co_await body_->read(buf));
        if (n == 0) {
          state_ = State::End;
          body_.reset();
        }
        co_return n;
      }
      case State::End:
        co_return size_t{0};
    }
  }
}

std::string Encoder::debug_string() const {
  static constexpr const char* kStates[] = {"Start", "Head", "Body", "End"};
  return "Encoder { request: " + request_.debug_string() + ", state: " +
         kStates[static_cast<int>(state_)] + " }";
}

}  // namespace vesk_async_h1::client
