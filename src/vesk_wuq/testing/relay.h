// A UDP relay on loopback between two stacks, for impaired-link tests: one stack sends to the
// relay's front endpoint as if it were the other's, the relay forwards each datagram from its
// back socket to the target and each answer back to the front's last sender. A seeded random
// source makes it reorder (hold a datagram back until the next of its direction has gone) and
// duplicate (send a datagram twice); the same seed gives the same choices for the same input.
// One thread of its own; a datagram held back is let go when its direction falls quiet.
//
//   auto relay = UdpRelay::open(IpAddr::v4({127, 0, 0, 3}), b_endpoint, {.reorder_rate = 20, .dup_rate = 10});
//   ASSERT_TRUE(relay) << relay.error().to_string();
//   // give the first stack a device of the second's that lists (*relay)->front()
//   EXPECT_GT((*relay)->reordered(), 0u);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/result.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_wuq::testing {

struct RelayConfig {
  uint8_t reorder_rate = 0;  // a datagram is held back when a random byte is below this
  uint8_t dup_rate = 0;      // a datagram is sent twice when a random byte is below this
  uint32_t seed = 1;
};

class UdpRelay {
 public:
  // Binds the front and the back socket on `ip` (version 4) at ports the system picks.
  static vesk_base::ZarvyResult<std::unique_ptr<UdpRelay>> open(vesk_base::IpAddr ip,
                                                                 vesk_base::Endpoint target,
                                                                 RelayConfig config);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the first stack sends: a static WAN UDP endpoint.
  vesk_base::Endpoint front() const { return front_; }
  // Datagrams carried towards the target and back (a duplicate counts once).
  uint64_t to_target() const { return to_target_.load(); }
  uint64_t from_target() const { return from_target_.load(); }
  uint64_t reordered() const { return reordered_.load(); }
  uint64_t duplicated() const { return duplicated_.load(); }

 private:
  UdpRelay(RelayConfig config, vesk_base::UniqueFd front_fd, vesk_base::UniqueFd back_fd,
           vesk_base::Endpoint front, vesk_base::Endpoint target);
  void run();

  RelayConfig config_;
  vesk_base::UniqueFd front_fd_, back_fd_;
  vesk_base::Endpoint front_, target_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> to_target_{0}, from_target_{0}, reordered_{0}, duplicated_{0};
  std::thread thread_;
};

}  // namespace vesk_wuq::testing
