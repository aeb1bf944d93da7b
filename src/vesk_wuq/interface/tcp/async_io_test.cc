// A stack's sockets are made in its network namespace, whichever thread makes them: the
// runtime's workers live in the process's, and tests hold stacks in namespaces of their own.
#include "vesk_wuq/interface/tcp/async_io.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace vesk_wuq::interface_internal {
namespace {

using interface::SocketNamespace;

ino_t net_of_this_thread() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The network namespace a socket was made in.
ino_t net_of_socket(int fd) {
  const int ns = ::ioctl(fd, SIOCGSKNS);
  if (ns < 0) return 0;
  struct stat st {};
  const bool ok = ::fstat(ns, &st) == 0;
  ::close(ns);
  return ok ? st.st_ino : 0;
}

TEST(TcpSocketNamespace, ASocketIsMadeInTheNamespaceOfTheThreadThatMadeTheObject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const ino_t mine = net_of_this_thread();
  std::optional<SocketNamespace> theirs;
  ino_t their_net = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    their_net = net_of_this_thread();
    theirs = SocketNamespace::of_this_thread();
  }).join();
  ASSERT_TRUE(theirs) << "no namespace could be made";
  ASSERT_NE(their_net, mine);

  // Made from this thread, in the process's namespace, and from a runtime worker.
  auto here = theirs->tcp_socket(false);
  ASSERT_TRUE(here) << here.error().to_string();
  EXPECT_EQ(net_of_socket(here->get()), their_net) << "made in the asker's namespace, not the caller's";
  EXPECT_EQ(net_of_this_thread(), mine) << "the caller stays in its own namespace";
  auto own = SocketNamespace::of_this_thread().tcp_socket(false);
  ASSERT_TRUE(own);
  EXPECT_EQ(net_of_socket(own->get()), mine);

  auto on_worker = vesk_runtime::block_on([](SocketNamespace ns) -> Task<std::pair<ino_t, ino_t>> {
    auto s = ns.tcp_socket(false);
    auto back = SocketNamespace::of_this_thread().tcp_socket(false);
    co_return std::make_pair(s ? net_of_socket(s->get()) : 0, back ? net_of_socket(back->get()) : 0);
  }(*theirs));
  ASSERT_TRUE(on_worker);
  EXPECT_EQ(on_worker->first, their_net);
  EXPECT_EQ(on_worker->second, mine) << "the worker went back to its namespace";
}

}  // namespace
}  // namespace vesk_wuq::interface_internal
