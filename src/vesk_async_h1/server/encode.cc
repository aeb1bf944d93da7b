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
  if (!h.contains("date")) h.insert("date", http_date_now());
  VESK_TRY(internal::write_header_lines(head, internal::sorted_entries(h, false)));
  head += "\r\n";
  writer_.start(std::move(head), std::move(response_.body), sends_body());
  response_.body = Body();
  return {};
}

ZarvyResult<std::optional<std::array<ByteSpan, 2>>> Encoder::in_memory_parts() {
  using Parts = std::optional<std::array<ByteSpan, 2>>;
  if (writer_.state() != internal::MessageWriter::State::Start) return Parts{};
  // A body of unknown length goes out chunked, which only the reading path frames.
  if (sends_body() && (!response_.body.len() || !response_.body.memory())) return Parts{};
  VESK_TRY(build_head());
  return writer_.parts();
}

Task<ZarvyResult<size_t>> Encoder::read(MutByteSpan buf) {
  if (writer_.state() == internal::MessageWriter::State::Start) VESK_CO_TRY(build_head());
  co_return co_await writer_.read(buf);
}

}  // namespace vesk_async_h1::server
