#include "vesk_wuq/testing/tcp_send_pump.h"

#include <algorithm>

namespace vesk_wuq::testing {

SendPump::SendPump(std::shared_ptr<tcp::Tunnel> tunnel, std::shared_ptr<tcp::PackageConnection> connection)
    : tunnel_(std::move(tunnel)), connection_(std::move(connection)) {
  queue_ = tunnel_->begin_send_loop(connection_);
  over_ = !queue_;
  if (queue_) queue_->set_wake([woken = woken_] { woken->store(true); });
}

SendPump::~SendPump() {
  if (queue_) queue_->set_wake({});
}

tcp::Tunnel::SendPass SendPump::run() {
  using Pass = tcp::Tunnel::SendPass;
  if (over_) return Pass::Over;
  for (;;) {
    const Pass pass = tunnel_->send_pass(connection_, *queue_, bufs_);
    if (pass == Pass::Sent) continue;
    over_ = pass == Pass::Over;
    return pass;
  }
}

bool SendPump::woken() { return woken_->exchange(false); }

std::function<size_t(MutByteSpan slot)> piece_maker(std::vector<std::pair<uint16_t, uint8_t>> pieces) {
  return [pieces = std::move(pieces), at = size_t{0}](MutByteSpan s) mutable -> size_t {
    if (at == pieces.size()) return 0;
    const auto [n, fill] = pieces[at++];
    s[0] = static_cast<uint8_t>(n >> 8);
    s[1] = static_cast<uint8_t>(n);
    std::fill(s.begin() + 2, s.begin() + 2 + std::min<size_t>(n, tcp::kMaxPieceLen), fill);
    return n;
  };
}

}  // namespace vesk_wuq::testing
