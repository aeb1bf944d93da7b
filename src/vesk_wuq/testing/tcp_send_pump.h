// The send loop of one TCP tunnel's connection, run by a test on its own thread: the passes the
// shell's send task runs on a worker, without the worker. The queue's wake is recorded, so a
// test sees that what it queued would have woken an idle task.
//
//   testing::SendPump pump(tunnel, connection);          // the loop's start
//   ASSERT_TRUE(tunnel->send_package(package).has_value());
//   EXPECT_TRUE(pump.woken());
//   EXPECT_EQ(pump.run(), tcp::Tunnel::SendPass::Idle);  // the package written
//   tunnel->fill_data_pieces(8, testing::piece_maker({{1470, 1}, {5, 2}}));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq::testing {

class SendPump {
 public:
  // Starts the loop of `connection` (begin_send_loop); one that does not start is Over at once.
  SendPump(std::shared_ptr<tcp::Tunnel> tunnel, std::shared_ptr<tcp::PackageConnection> connection);
  ~SendPump();
  SendPump(const SendPump&) = delete;
  SendPump& operator=(const SendPump&) = delete;

  // Passes until one finds nothing to send (Idle) or the loop ends (Over, and Over from then on).
  tcp::Tunnel::SendPass run();
  // Whether the queue's wake ran since the last call (or the start).
  bool woken();

 private:
  std::shared_ptr<tcp::Tunnel> tunnel_;
  std::shared_ptr<tcp::PackageConnection> connection_;
  std::shared_ptr<tcp::SendQueue> queue_;
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
  tcp::Tunnel::SendBuffers bufs_;
  bool over_ = false;
};

// A filler's maker (SendQueue::fill_pieces) of the pieces (length, fill), one a slot in turn,
// then none. A length out of 1 to 1470 is written as it is, for the fill to refuse.
std::function<size_t(MutByteSpan slot)> piece_maker(std::vector<std::pair<uint16_t, uint8_t>> pieces);

}  // namespace vesk_wuq::testing
