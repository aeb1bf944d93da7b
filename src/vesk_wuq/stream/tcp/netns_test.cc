// The TCP stream carrier between two network namespaces, with loss on each receiver's input and
// the kernel's cubic congestion control, joined by a veth pair or, for a delay, by the delaying
// path through a third namespace: 100 MB cross byte-exact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_runtime/alarm.h"
#include "vesk_wuq/interface/tcp/stream_io.h"
#include "vesk_wuq/stream/tcp/stream.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/netns.h"

namespace vesk_wuq {
namespace {

using vesk_base::UniqueFd;
using vesk_wuq::interface::tcp::stream_io;
using vesk_wuq::testing::NetnsPair;

struct Link {
  int loss_percent;
  const char* delay;  // each way, in the delaying path's form ("10" for 10 ms); empty for none
};

// googletest finds this by argument-dependent lookup and uses it to describe a case, as in 1%
// loss, delay "10".
void PrintTo(const Link& l, std::ostream* os) {
  *os << l.loss_percent << "% loss, delay \"" << l.delay << "\"";
}

class NetnsTcpStreamTest : public ::testing::TestWithParam<Link> {};

TEST_P(NetnsTcpStreamTest, HundredMegabytesCrossByteExact) {
  const std::string delay = GetParam().delay;
  // An empty reason means the case can run; otherwise the test is skipped rather than failed.
  if (auto why = NetnsPair::missing(!delay.empty()); !why.empty())
    GTEST_SKIP() << "network namespaces unusable: " << why;
  vesk_base::log::set_max_level(vesk_base::log::Level::Warn);
  NetnsPair net(GetParam().loss_percent, delay);
  ASSERT_TRUE(net.ok());
  // Done before any socket exists, because Linux gives a TCP socket its congestion control when it
  // is created. The result is dropped, so a host that refuses the setting still runs the test.
  for (const auto& ns : {net.a(), net.b()}) {
    (void)NetnsPair::run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=cubic"});
  }
  const uint16_t port = 47001;
  // A socket stays in the namespace it was created in, so only its creation and setup run inside
  // in_b. A failure comes back as an invalid descriptor, since ASSERT macros cannot be used in a
  // lambda that returns a value.
  UniqueFd listener = net.in_b([&] {
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = testing::sockaddr_of(NetnsPair::kB, port);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 1) != 0) return UniqueFd();
    return l;
  });
  ASSERT_TRUE(listener.valid());
  UniqueFd client = net.in_a([&] {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = testing::sockaddr_of(NetnsPair::kB, port);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return c;
  });
  ASSERT_TRUE(client.valid());
  // The kernel completes connections on a listening socket by itself, so one thread can connect
  // first and accept afterwards.
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());

  vesk_runtime::WorkerAlarmFactory alarms;
  const AesKey key = AesKey::random();
  auto a = *TcpStream::create({}, stream_io(std::move(client)), key, {}, alarms, {}, {});
  auto b = *TcpStream::create({}, stream_io(std::move(server)), key, {}, alarms, {}, {});
  Bytes data(100u * 1000 * 1000);
  // Each byte follows from its index: the first three are 0, 239 and 222, and the pattern repeats
  // only after 524288 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
  // Writing needs its own thread: the reader below must drain the connection while the data is
  // still being sent. Closing after the last byte is what lets the reader see 0 and stop.
  std::thread writer([&] {
    EXPECT_TRUE(testing::write_all(*a, data).has_value());
    (void)testing::block<void>([&](Waker w) { return a->poll_close(std::move(w)); });
  });
  Bytes got;
  got.reserve(data.size());
  Bytes buf(1 << 20);
  for (;;) {
    auto n = testing::read_some(*b, buf);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  // The writer uses a and data, so it must end before either is shut down or compared.
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  a->shutdown_both();
  b->shutdown_both();
}

// Named by the link, so that the test's name stays the same from build to build.
INSTANTIATE_TEST_SUITE_P(Loss, NetnsTcpStreamTest, ::testing::Values(Link{1, ""}, Link{5, ""}, Link{1, "10"}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           // Link{1, "10"} becomes 1PercentLossAnd10msDelay; an empty delay starts
                           // with the terminating zero and adds no suffix.
                           std::string name = std::to_string(info.param.loss_percent) + "PercentLoss";
                           if (*info.param.delay) name += std::string("And") + info.param.delay + "msDelay";
                           return name;
                         });

}  // namespace
}  // namespace vesk_wuq
