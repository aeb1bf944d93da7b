#include "vesk_wuq/testing/relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace vesk_wuq::testing {

namespace {

using vesk_base::Endpoint;
using vesk_base::UniqueFd;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

sockaddr_in to_sockaddr(const vesk_base::SocketAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port());
  std::memcpy(&sa.sin_addr, a.ip().octets().data(), 4);
  return sa;
}

vesk_base::ZarvyResult<UniqueFd> bind_udp(vesk_base::IpAddr ip, uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return vesk_base::error_from_errno(errno, "relay socket");
  // Large buffers: a stack's window arrives in one burst and must not be dropped here.
  const int size = 8 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in sa = to_sockaddr(vesk_base::SocketAddr(ip, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return vesk_base::error_from_errno(errno, "relay bind " + ip.to_string());
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return vesk_base::error_from_errno(errno, "relay getsockname");
  }
  port = ntohs(sa.sin_port);
  return fd;
}

struct Datagram {
  std::vector<uint8_t> bytes;
};

// One direction: what it sends goes out of `fd` to `to`; at most one datagram is held back.
struct Direction {
  int fd;
  std::optional<sockaddr_in> to;
  std::optional<Datagram> held;
  std::atomic<uint64_t>* carried;

  void send(const Datagram& d) const {
    if (!to) return;
    // A full socket buffer drops the datagram, as a congested link would.
    (void)::sendto(fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*to),
                   sizeof *to);
  }
};

}  // namespace

vesk_base::ZarvyResult<std::unique_ptr<UdpRelay>> UdpRelay::open(vesk_base::IpAddr ip, Endpoint target,
                                                               RelayConfig config) {
  if (!ip.is_v4() || !target.addr().is_ipv4()) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "the relay carries version-4 UDP only");
  }
  uint16_t front_port = 0, back_port = 0;
  VESK_TRY(UniqueFd front_fd, bind_udp(ip, front_port));
  VESK_TRY(UniqueFd back_fd, bind_udp(ip, back_port));
  Endpoint front(vesk_base::Protocol::Udp, ip, front_port);
  front.set_scope(vesk_base::EndpointScope::StaticWan);
  return std::unique_ptr<UdpRelay>(
      new UdpRelay(config, std::move(front_fd), std::move(back_fd), front, target));
}

UdpRelay::UdpRelay(RelayConfig config, UniqueFd front_fd, UniqueFd back_fd, Endpoint front, Endpoint target)
    : config_(config),
      front_fd_(std::move(front_fd)),
      back_fd_(std::move(back_fd)),
      front_(front),
      target_(target),
      thread_([this] { run(); }) {}

UdpRelay::~UdpRelay() {
  stop_ = true;
  thread_.join();
}

void UdpRelay::run() {
  std::mt19937 rng(config_.seed);
  auto chance = [&rng](uint8_t rate) { return rate != 0 && static_cast<uint8_t>(rng() & 0xff) < rate; };
  Direction forward{back_fd_.get(), to_sockaddr(target_.addr()), std::nullopt, &to_target_};
  Direction backward{front_fd_.get(), std::nullopt, std::nullopt, &from_target_};
  std::vector<uint8_t> buf(65536);

  auto carry = [&](Direction& dir, Datagram d) {
    ++*dir.carried;
    if (!dir.held && chance(config_.reorder_rate)) {
      dir.held = std::move(d);
      ++reordered_;
      return;
    }
    dir.send(d);
    if (chance(config_.dup_rate)) {
      dir.send(d);
      ++duplicated_;
    }
    // The held datagram goes after the one that overtook it.
    if (dir.held) {
      dir.send(*dir.held);
      dir.held.reset();
    }
  };

  while (!stop_) {
    pollfd fds[2] = {{front_fd_.get(), POLLIN, 0}, {back_fd_.get(), POLLIN, 0}};
    // A short wait while a datagram is held: a quiet direction lets it go.
    const bool holding = forward.held || backward.held;
    const int n = ::poll(fds, 2, holding ? 2 : 50);
    if (n == 0) {
      for (Direction* dir : {&forward, &backward}) {
        if (dir->held) {
          dir->send(*dir->held);
          dir->held.reset();
        }
      }
      continue;
    }
    if (n < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drain what is there, so one busy direction cannot starve the other of a turn for long.
      for (int k = 0; k < 64; ++k) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) break;
        Datagram d{std::vector<uint8_t>(buf.begin(), buf.begin() + got)};
        if (i == 0) {
          backward.to = from;  // answers go to the front's last sender
          carry(forward, std::move(d));
        } else {
          carry(backward, std::move(d));
        }
      }
    }
  }
}

}  // namespace vesk_wuq::testing
