#include "vesk_wuq/stream/guard.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::container";

// Parks an operation until the stream leaves Connecting; the operation is then polled again.
void park(const StreamContainer& s, const std::shared_ptr<StreamContainer>& stream, Waker waker) {
  VESK_LOG_TRACE(kTarget, "{} poll-write in initial/connecting.", s.to_string());
  stream->wait_establish([waker = std::move(waker)](ZarvyResult<void>) { waker(); });
}

ZarvyError write_in_close(const StreamContainer& s) {
  std::string text = fmt::format("{} poll-write in close.", s.to_string());
  VESK_LOG_ERROR(kTarget, "{}", text);
  return ZarvyError(ZarvyErrorCode::NotConnected, std::move(text));
}

}  // namespace

struct StreamGuard::Impl {
  explicit Impl(std::shared_ptr<StreamContainer> s) : stream(std::move(s)) {}
  ~Impl() {
    VESK_LOG_DEBUG(kTarget, "{} droped and will closed", stream->to_string());
    (void)stream->shutdown(ShutdownHow::Both);
  }
  std::shared_ptr<StreamContainer> stream;
};

StreamGuard StreamGuard::from(std::shared_ptr<StreamContainer> stream) {
  StreamGuard g;
  g.impl_ = std::make_shared<Impl>(std::move(stream));
  return g;
}

std::string StreamGuard::to_string() const {
  return fmt::format("StreamGuard {{stream:{}}}", impl_ ? impl_->stream->to_string() : std::string());
}

const std::shared_ptr<StreamContainer>& StreamGuard::stream() const { return impl_->stream; }

Poll<size_t> StreamGuard::poll_read(MutByteSpan buf, Waker waker) const {
  const auto& s = impl_->stream;
  VESK_LOG_DEBUG(kTarget, "{} poll read {} bytes", s->to_string(), buf.size());
  if (size_t n = s->read_first_answer(buf); n > 0) return ZarvyResult<size_t>(n);
  if (s->is_connecting()) {
    park(*s, s, std::move(waker));
    return std::nullopt;
  }
  auto carrier = s->provider();
  if (!carrier) {
    if (s->state().kind() == StreamState::Kind::Closed) {
      if (auto broken = s->break_error()) return ZarvyResult<size_t>(*broken);
      return ZarvyResult<size_t>(size_t{0});
    }
    park(*s, s, std::move(waker));
    return std::nullopt;
  }
  // An answer stored while we looked comes first.
  if (size_t n = s->read_first_answer(buf); n > 0) return ZarvyResult<size_t>(n);
  return carrier->poll_read(buf, std::move(waker));
}

Poll<size_t> StreamGuard::poll_write(ByteSpan buf, Waker waker) const {
  const auto& s = impl_->stream;
  VESK_LOG_DEBUG(kTarget, "{} poll write {} bytes", s->to_string(), buf.size());
  if (s->is_connecting()) {
    park(*s, s, std::move(waker));
    return std::nullopt;
  }
  Poll<size_t> r;
  if (s->state().is_establish()) {
    if (auto carrier = s->provider()) r = carrier->poll_write(buf, std::move(waker));
  }
  if (!r && !s->state().is_establish()) r = ZarvyResult<size_t>(write_in_close(*s));
  if (r && !*r) VESK_LOG_ERROR(kTarget, "{} poll_write error: {}", to_string(), r->error().to_string());
  return r;
}

Poll<void> StreamGuard::poll_flush(Waker waker) const {
  const auto& s = impl_->stream;
  VESK_LOG_DEBUG(kTarget, "{} poll flush", s->to_string());
  if (s->is_connecting()) {
    park(*s, s, std::move(waker));
    return std::nullopt;
  }
  Poll<void> r;
  if (s->state().is_establish()) {
    if (auto carrier = s->provider()) r = carrier->poll_flush(std::move(waker));
  }
  if (!r && !s->state().is_establish()) r = ZarvyResult<void>(write_in_close(*s));
  if (r && !*r) VESK_LOG_ERROR(kTarget, "{} poll_flush error: {}", to_string(), r->error().to_string());
  return r;
}

Poll<size_t> StreamGuard::poll_readable(Waker waker) const {
  const auto& s = impl_->stream;
  std::shared_ptr<StreamProvider> carrier;
  if (s->state().is_establish()) carrier = s->provider();
  if (!carrier) return ZarvyResult<size_t>(ZarvyError(ZarvyErrorCode::NotConnected, "not establish"));
  return carrier->poll_readable(std::move(waker));
}

}  // namespace vesk_wuq
