#include "vesk_async_h1/server/encode.h"

#include "vesk_async_h1/date.h"
#include "vesk_async_h1/internal/head_writer.h"

namespace vesk_async_h1::server {

ZarvyResult<void> Encoder::build_head() {
  std::string head;
  head.reserve(128);
  head += "HTTP/1.1 ";
  head += std::to_string(response_.status);
  head += ' ';
  head += reason_phrase(response_.status).value_or("");
  head += "\r\n";
  Headers& h = response_.headers;
  if (bodiless_status()) {
    h.remove("content-length");
    h.remove("transfer-encoding");
  } else if (auto len = response_.body.len()) {
    h.insert("content-length", std::to_string(*len));
    h.remove("transfer-encoding");
  } else {
    h.insert("transfer-encoding", "chunked");
    h.remove("content-length");
  }
  if (!h.contains("date")) h.insert("date", fmt_http_date(std::chrono::system_clock::now()));
  VESK_TRY(internal::write_header_lines(head, internal::sorted_entries(h, false)));
  head += "\r\n";
  head_ = std::move(head);
  return {};
}

ZarvyResult<std::optional<std::array<ByteSpan, 2>>> Encoder::in_memory_parts() {
  using Parts = std::optional<std::array<ByteSpan, 2>>;
  if (state_ != State::Start) return Parts{};
  bool sends_body = method_ != Method::Head && !bodiless_status();
  std::optional<ByteSpan> body = sends_body ? response_.body.memory() : ByteSpan();
  // A body of unknown length goes out chunked, which only the reading path frames.
  if (!body || (sends_body && !response_.body.len())) return Parts{};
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
        if (method_ == Method::Head || bodiless_status()) {
          response_.body = Body();
          state_ = State::End;
          break;
        }
        body_ = internal::take_framed_body(response_.body);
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

}  // namespace vesk_async_h1::server
