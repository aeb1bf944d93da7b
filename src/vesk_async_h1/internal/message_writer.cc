#include "vesk_async_h1/internal/message_writer.h"

#include <algorithm>
#include <cstring>

#include "vesk_async_h1/chunked/encoder.h"
#include "vesk_async_h1/internal/thread_kept.h"
#include "vesk_base/base/fatal.h"

namespace vesk_async_h1::internal {

MessageWriter::~MessageWriter() { give_text(head_); }

std::string MessageWriter::head_text() {
  std::string head = take_text();
  head.reserve(256);
  return head;
}

void MessageWriter::start(std::string head, Body body, bool send_body) {
  if (state_ != State::Start) vesk_fatal("message writer started twice");
  head_ = std::move(head);
  head_pos_ = 0;
  body_ = std::move(body);
  state_ = State::Head;
  if (!send_body) {
    body_ = Body();
    return;
  }
  if (body_.len()) {
    if (std::optional<ByteSpan> mem = body_.memory()) memory_ = *mem;
  }
}

std::optional<std::array<ByteSpan, 2>> MessageWriter::parts() {
  if (state_ != State::Head || head_pos_ != 0) return std::nullopt;
  // A body without a length, or read from elsewhere, needs the reading path.
  if (!body_.len() || !body_.memory()) return std::nullopt;
  state_ = State::End;
  return std::array<ByteSpan, 2>{ByteSpan(reinterpret_cast<const uint8_t*>(head_.data()), head_.size()), memory_};
}

size_t MessageWriter::write(MutByteSpan buf) {
  for (;;) {
    switch (state_) {
      case State::Start:
        vesk_fatal("message writer used before start");
      case State::Head:
        if (head_pos_ < head_.size()) {
          size_t n = std::min(buf.size(), head_.size() - head_pos_);
          std::memcpy(buf.data(), head_.data() + head_pos_, n);
          head_pos_ += n;
          return n;
        }
        if (body_.len() && body_.memory()) {
          state_ = memory_.empty() ? State::End : State::Memory;
        } else {
          bool fixed = body_.len().has_value();
          auto taken = std::make_unique<Body>(std::move(body_));
          body_ = Body();
          source_ = fixed ? std::unique_ptr<AsyncRead>(std::move(taken)) : std::make_unique<ChunkedEncoder>(std::move(taken));
          state_ = State::Source;
        }
        break;
      case State::Memory: {
        size_t n = std::min(buf.size(), memory_.size());
        std::memcpy(buf.data(), memory_.data(), n);
        memory_ = memory_.subspan(n);
        if (memory_.empty()) state_ = State::End;
        return n;
      }
      case State::Source:
      case State::End:
        return 0;
    }
  }
}

Task<ZarvyResult<size_t>> MessageWriter::read(MutByteSpan buf) {
  size_t n = write(buf);
  if (n != 0 || state_ != State::Source) co_return n;
  VESK_CO_TRY(size_t got, co_await source_->read(buf));
  if (got == 0) {
    state_ = State::End;
    source_.reset();
  }
  co_return got;
}

}  // namespace vesk_async_h1::internal
