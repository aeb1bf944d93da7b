#include "vesk_async_h1/io/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/runtime.h"

namespace vesk_async_h1 {
namespace {

using namespace std::chrono_literals;

// A connected pair: our stream on the runtime, and the plain socket of its peer.
struct Pair {
  std::shared_ptr<AsyncStream> ours;
  vesk_base::UniqueFd peer;
};

Pair connect_pair() {
  vesk_base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  auto ours = vesk_runtime::block_on(connect_tcp("127.0.0.1", ntohs(addr.sin_port)));
  EXPECT_TRUE(ours.has_value());
  Pair p{std::move(*ours), vesk_base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))};
  EXPECT_GE(p.peer.get(), 0);
  return p;
}

void send_text(const vesk_base::UniqueFd& fd, std::string_view s) {
  ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

Task<ZarvyResult<std::string>> read_text(std::shared_ptr<AsyncStream> s) {
  uint8_t buf[64];
  VESK_CO_TRY(size_t n, co_await s->read(MutByteSpan(buf, sizeof buf)));
  co_return std::string(reinterpret_cast<char*>(buf), n);
}

// After a short read the next one may wait on the reactor: bytes that come while nothing reads
// (the reactor sees them with no read queued) and an end of data that came with the last bytes
// must still be found, an abort must end the wait, and the stream must read on after it.
TEST(TcpStream, ReadsAfterAShortReadSeeEveryArrivalAndEndOnAbort) {
  Pair p = connect_pair();
  send_text(p.peer, "a");
  auto first = vesk_runtime::block_on(read_text(p.ours));
  ASSERT_TRUE(first.has_value()) << first.error().msg();
  EXPECT_EQ(*first, "a");

  // Arrives while no read waits; the runtime's reactor runs meanwhile.
  send_text(p.peer, "b");
  std::this_thread::sleep_for(20ms);
  auto second = vesk_runtime::block_on(read_text(p.ours));
  ASSERT_TRUE(second.has_value()) << second.error().msg();
  EXPECT_EQ(*second, "b");

  // A read that waits (the socket is empty) ends with the abort of its task.
  auto waiting = vesk_runtime::spawn(read_text(p.ours));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  auto aborted = waiting.wait();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().code(), ZarvyErrorCode::Aborted);

  send_text(p.peer, "c");
  auto third = vesk_runtime::block_on(read_text(p.ours));
  ASSERT_TRUE(third.has_value()) << third.error().msg();
  EXPECT_EQ(*third, "c");

  // The last bytes and the end of data arrive together while nothing reads: after the short
  // read of the bytes, the next read must find the end (no further readiness report comes).
  send_text(p.peer, "d");
  p.peer.reset();
  std::this_thread::sleep_for(20ms);
  auto last = vesk_runtime::block_on(read_text(p.ours));
  ASSERT_TRUE(last.has_value()) << last.error().msg();
  EXPECT_EQ(*last, "d");
  auto end = vesk_runtime::block_on(vesk_runtime::timeout(std::chrono::seconds(10), read_text(p.ours)));
  ASSERT_TRUE(end.has_value()) << end.error().msg();
  EXPECT_EQ(*end, "");
}

}  // namespace
}  // namespace vesk_async_h1
