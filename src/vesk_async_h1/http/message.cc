/*
 * Bodies are read through one cursor, whatever holds their bytes: the factories fill a text, a
 * byte vector or a reader, and read moves `consumed_` towards the declared length. read_all loops
 * over read until it gives 0, and read_string copies what read_all gathered. The trailer slot
 * passes one header map from sender to taker under its lock. The debug forms turn a message into
 * text.
 */
#include "vesk_async_h1/http/message.h"

#include <algorithm>
#include <cstring>

#include "vesk_async_h1/internal/thread_kept.h"

namespace vesk_async_h1 {

Body::~Body() { internal::give_text(text_); }

std::string Body::reusable_text() { return internal::take_text(); }

Body Body::from_bytes(Bytes bytes) {
  Body b;
  b.len_ = bytes.size();
  b.bytes_ = std::move(bytes);
  return b;
}

Body Body::from_string(std::string text) {
  Body b;
  b.len_ = text.size();
  b.text_ = std::move(text);
  return b;
}

Body Body::from_reader(std::unique_ptr<AsyncRead> reader, std::optional<uint64_t> len) {
  Body b;
  b.len_ = len;
  b.reader_ = std::move(reader);
  return b;
}

ByteSpan Body::held() const {
  if (!text_.empty()) return ByteSpan(reinterpret_cast<const uint8_t*>(text_.data()), text_.size());
  return ByteSpan(bytes_.data(), bytes_.size());
}

Task<ZarvyResult<size_t>> Body::read(MutByteSpan buf) {
  if (buf.empty()) co_return size_t{0};
  if (len_) {
    // The buffer is cut to what is left, so that the reader is not asked for bytes past the
    // declared length: with 10 declared and 8 read, a buffer of 4096 becomes one of 2.
    uint64_t left = *len_ - consumed_;
    if (left == 0) co_return size_t{0};
    if (buf.size() > left) buf = buf.first(size_t(left));
  }
  if (!reader_) {
    ByteSpan rest = *memory();
    size_t n = std::min(buf.size(), rest.size());
    if (n) std::memcpy(buf.data(), rest.data(), n);
    consumed_ += n;
    co_return n;
  }
  VESK_CO_TRY(size_t n, co_await reader_->read(buf));
  consumed_ += n;
  co_return n;
}

std::optional<ByteSpan> Body::memory() const {
  if (reader_) return std::nullopt;
  ByteSpan all = held();
  uint64_t from = std::min<uint64_t>(consumed_, all.size());
  ByteSpan rest = all.subspan(size_t(from));
  if (len_ && rest.size() > *len_ - consumed_) rest = rest.first(size_t(*len_ - consumed_));
  return rest;
}

Task<ZarvyResult<Bytes>> Body::read_all(uint64_t limit) {
  if (len_ && *len_ > limit)
    co_return ZarvyError(ZarvyErrorCode::OutOfLimit,
                         "body length " + std::to_string(*len_) + " exceeds limit " +
                             std::to_string(limit));
  Bytes out;
  uint8_t chunk[8192];
  for (;;) {
    VESK_CO_TRY(size_t n, co_await read(MutByteSpan(chunk, sizeof chunk)));
    if (n == 0) co_return out;
    // Tested before the insert, so that `out` never grows past the limit, even when no length was
    // declared. With a limit of 10000, a first full chunk passes at 8192 and a second is refused
    // at 16384.
    if (out.size() + n > limit)
      co_return ZarvyError(ZarvyErrorCode::OutOfLimit,
                           "body exceeds limit " + std::to_string(limit));
    out.insert(out.end(), chunk, chunk + n);
  }
}

Task<ZarvyResult<std::string>> Body::read_string(uint64_t limit) {
  VESK_CO_TRY(Bytes b, co_await read_all(limit));
  co_return std::string(b.begin(), b.end());
}

bool TrailerSlot::send(Headers trailers) {
  std::lock_guard lock(mu_);
  // `sent_` stays set after take, so a second send is refused even when the slot is empty again.
  if (sent_) return false;
  sent_ = true;
  trailers_ = std::move(trailers);
  return true;
}

std::optional<Headers> TrailerSlot::take() {
  std::lock_guard lock(mu_);
  auto t = std::move(trailers_);
  // Moving from an optional leaves it engaged: without the reset a second take would give a
  // moved-from map instead of nullopt.
  trailers_.reset();
  return t;
}

std::string Request::debug_string() const {
  // The debug form goes to logs: no value of the query is shown, whatever its name.
  return std::string(method_name(method)) + " " + url.log_text();
}

std::string Response::debug_string() const {
  std::string s = "Response { status: " + std::to_string(status) + ", headers: {";
  bool first = true;
  for (const auto& e : headers.entries()) {
    for (const auto& v : e.values) {
      s += first ? " " : ", ";
      first = false;
      s += e.name + ": " + v;
    }
  }
  return s + " } }";
}

}  // namespace vesk_async_h1
