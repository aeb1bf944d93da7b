#include "vesk_async_h1/server/encode.h"

#include <array>
#include <charconv>
#include <string>

#include "vesk_async_h1/date.h"
#include "vesk_async_h1/http/decimal.h"
#include "vesk_async_h1/internal/head_writer.h"

namespace vesk_async_h1::server {

namespace {

// "HTTP/1.1 200 OK\r\n": the status line of a status.
void append_status_line(std::string& head, uint16_t code) {
  head += "HTTP/1.1 ";
  char status[8];
  auto [status_end, status_ec] = std::to_chars(status, status + sizeof status, code);
  head.append(status, status_end);
  head += ' ';
  head += reason_phrase(code).value_or("");
  head += "\r\n";
}

// The status lines of the three-digit statuses, made once: every answer begins with one.
struct StatusLines {
  static constexpr uint16_t kFirst = 100, kEnd = 600;
  std::array<std::string, kEnd - kFirst> lines;
  StatusLines() {
    for (uint16_t c = kFirst; c < kEnd; ++c) append_status_line(lines[c - kFirst], c);
  }
};

}  // namespace

ZarvyResult<void> Encoder::build_head() {
  std::string head = internal::MessageWriter::head_text();
  // Never destroyed: the runtime's workers may still answer while the process exits.
  static const StatusLines* kStatusLines = new StatusLines();
  if (response_.status >= StatusLines::kFirst && response_.status < StatusLines::kEnd) {
    head += kStatusLines->lines[response_.status - StatusLines::kFirst];
  } else {
    append_status_line(head, response_.status);
  }
  // The framing line replaces any the caller set, and the date is added unless the caller set
  // one; both are written in their name's place without entering the map.
  const Headers& h = response_.headers;
  // In name order: "content-length" < "date" < "transfer-encoding".
  std::array<internal::ExtraLine, 2> extra;
  size_t n_extra = 0;
  char length[20];
  const std::optional<uint64_t> len = response_.body.len();
  if (!bodiless_status() && len) {
    char* end = length + sizeof length;
    char* begin = decimal_digits(end, *len);
    extra[n_extra++] = {"content-length", std::string_view(begin, size_t(end - begin))};
  }
  if (!h.contains("date")) extra[n_extra++] = {"date", http_date_now()};
  if (!bodiless_status() && !len) extra[n_extra++] = {"transfer-encoding", "chunked"};
  VESK_TRY(internal::write_header_lines(head, internal::sorted_entries(h, false),
                                        std::span<const internal::ExtraLine>(extra.data(), n_extra),
                                        "content-length", "transfer-encoding"));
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
