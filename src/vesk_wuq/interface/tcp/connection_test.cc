// The TCP connection objects over real loopback sockets, driven through the tasks the stack runs
// them with: an outgoing connection confirmed through the listener and its answer, boxes and raw
// frames both ways afterwards, the raw frame headers on the wire, writes that never block, and
// the ways a confirm fails.
#include "vesk_wuq/interface/tcp/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <mutex>

#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/alarm.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_wuq/testing/tcp_connection.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::interface::tcp {
namespace {

using std::chrono::milliseconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_runtime::Executor;
using vesk_wuq::testing::flush;
using vesk_wuq::testing::receive;
using vesk_wuq::testing::run_on;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

const Endpoint kLoopback(Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), 0);

// The accepting side: answers every first box with an AckTunnel, from a task as the stack's
// tunnels do, and keeps the connection.
struct Answerer : TcpReceiver {
  TestDevice dev = secp_device(2);
  Keystore store{dev.key, dev.device, dev.signer, KeystoreConfig{}};
  std::mutex mu;
  std::vector<protocol::PackageBox> boxes;
  std::shared_ptr<PackageInterface> conn;
  const Keystore& keystore() const override { return store; }
  const DeviceId& local_id() const override { return dev.id; }
  ZarvyResult<void> on_tcp_interface(std::shared_ptr<AcceptInterface> i, protocol::PackageBox b) override {
    if (b.has_exchange()) store.add_key(b.key, b.remote);
    {
      std::lock_guard l(mu);
      boxes.push_back(std::move(b));
    }
    protocol::AckTunnel ack{0, 0, TempSeq(5), 0, 1, 1472, dev.device};
    // The test holds the answerer until it has the connection.
    vesk_runtime::spawn_on(vesk_runtime::executor(), answer(this, std::move(i), std::move(ack)));
    return {};
  }
  static vesk_runtime::Task<void> answer(Answerer* self, std::shared_ptr<AcceptInterface> i,
                                         protocol::AckTunnel ack) {
    std::vector<protocol::DynamicPackage> answer;
    answer.emplace_back(ack);
    if (!co_await i->confirm_accept_async(std::move(answer))) co_return;
    std::lock_guard l(self->mu);
    self->conn = i->into_package_interface();
  }
  std::shared_ptr<PackageInterface> accepted() {
    std::lock_guard l(mu);
    return conn;
  }
};

struct Client {
  TestDevice dev = secp_device(1);
  Keystore store{dev.key, dev.device, dev.signer, KeystoreConfig{}};
};

ZarvyResult<std::shared_ptr<Interface>> connect_to(const Endpoint& to, const vesk_base::Device& desc, MixAesKey key) {
  vesk_runtime::WorkerAlarmFactory alarms;
  return run_on(vesk_runtime::next_executor(),
                Interface::connect_async(interface::SocketNamespace::of_this_thread(), to, desc, key, alarms,
                                         std::chrono::seconds(5)));
}

ZarvyResult<protocol::PackageBox> confirm(Interface& out, const Keystore& store, protocol::DynamicPackage first,
                                          vesk_runtime::Duration timeout) {
  vesk_runtime::WorkerAlarmFactory alarms;
  return run_on(vesk_runtime::next_executor(), out.confirm_connect_async(store, {std::move(first)}, alarms, timeout));
}

protocol::SynTunnel syn_of(const TestDevice& from, const DeviceId& to) {
  return protocol::SynTunnel{0, 0, to, TempSeq(5), from.device, 1};
}

// A bare listening socket on 127.0.0.1 that never answers; its port.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  SilentServer() {
    sockaddr_storage ss;
    socklen_t len = interface_internal::to_sockaddr(kLoopback.addr(), ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = interface_internal::from_sockaddr(ss).port();
  }
  ~SilentServer() { ::close(fd); }
  Endpoint endpoint() const { return Endpoint(Protocol::Tcp, kLoopback.addr().ip(), port); }
  // The accepted connection's bytes that arrive within a short while.
  Bytes read_some() {
    int c = ::accept(fd, nullptr, nullptr);
    Bytes got(64);
    pollfd p{c, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 100) > 0 ? ::recv(c, got.data(), got.size(), MSG_DONTWAIT) : 0;
    got.resize(n > 0 ? size_t(n) : 0);
    ::close(c);
    return got;
  }
};

TEST(TcpConnectionTest, ConfirmedBothWaysThenBoxesAndRawFramesFlow) {
  auto answerer = std::make_shared<Answerer>();
  vesk_runtime::WorkerAlarmFactory alarms;
  auto listener = *Listener::bind(kLoopback, std::nullopt, std::nullopt);
  listener->start(answerer, alarms, std::chrono::seconds(5));
  Client a;
  FoundKey key = *a.store.create_key(answerer->dev.device, true);
  ASSERT_TRUE(key.encrypted.is_unconfirmed());

  Endpoint to(Protocol::Tcp, kLoopback.addr().ip(), listener->bound_port());
  auto out = connect_to(to, answerer->dev.device, key.key);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ((*out)->to_string(),
            "TcpInterface{local:" + (*out)->local().to_string() + ",remote:" + to.to_string() + "}");
  EXPECT_TRUE((*out)->local().is_tcp());
  auto answer = confirm(**out, a.store, protocol::DynamicPackage(syn_of(a.dev, answerer->dev.id)),
                        std::chrono::seconds(5));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  ASSERT_EQ(answer->packages.size(), 1u);
  EXPECT_EQ(answer->packages[0].as<protocol::AckTunnel>().mtu, 1472);
  {
    std::lock_guard l(answerer->mu);
    ASSERT_EQ(answerer->boxes.size(), 1u);
    // Unconfirmed key: the Exchange went first, made from the SynTunnel.
    EXPECT_TRUE(answerer->boxes[0].has_exchange());
    EXPECT_EQ(answerer->boxes[0].packages[1].cmd_code(), protocol::PackageCmdCode::SynTunnel);
  }
  std::shared_ptr<PackageInterface> mine = (*out)->into_package_interface();
  ASSERT_TRUE(mine);
  EXPECT_FALSE((*out)->into_package_interface()) << "the socket is taken once";
  ASSERT_TRUE(eventually([&] { return answerer->accepted() != nullptr; }));
  std::shared_ptr<PackageInterface> theirs = answerer->accepted();
  const Executor mine_ex = vesk_runtime::next_executor(), theirs_ex = vesk_runtime::next_executor();
  ASSERT_TRUE(mine->adopt(mine_ex).has_value());
  ASSERT_TRUE(theirs->adopt(theirs_ex).has_value());

  Bytes buf(kTcpBufferSize);
  protocol::PingTunnel ping{7, 2, 0};
  ASSERT_TRUE(mine->send_package(buf, protocol::DynamicPackage(ping)).has_value());
  Bytes raw = {0, 0, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(mine->send_raw_buffer(raw).has_value());
  ASSERT_TRUE(flush(*mine, mine_ex).has_value());
  Bytes rbuf(kTcpBufferSize);
  auto got = receive(*theirs, theirs_ex, rbuf);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_FALSE(got->is_raw());
  EXPECT_EQ(got->box().packages[0].as<protocol::PingTunnel>().package_id, 7u);
  got = receive(*theirs, theirs_ex, rbuf);
  ASSERT_TRUE(got.has_value() && got->is_raw());
  EXPECT_EQ(Bytes(got->raw().begin(), got->raw().end()), Bytes({'h', 'e', 'l', 'l', 'o'}));

  // Closing one side wakes a reader waiting on the other.
  auto waiting = std::async(std::launch::async, [&] { return receive(*mine, mine_ex, buf); });
  theirs->close();
  auto woken = waiting.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_NE(woken.error().code(), ZarvyErrorCode::Timeout);
  listener->stop();
}

TEST(TcpConnectionTest, RawFrameHeadersOnTheWire) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  PackageInterface conn(sv[0], kLoopback, kLoopback, secp_device(2).id, MixAesKey{});
  const Executor ex = vesk_runtime::next_executor();
  ASSERT_TRUE(conn.adopt(ex).has_value());
  struct Case {
    size_t payload;
    bool ok;
    uint8_t h0, h1;
  } cases[] = {{1470, true, 0x85, 0xBE}, {1, true, 0x80, 0x01}, {5, true, 0x80, 0x05}, {0x7FFF, true, 0xFF, 0xFF},
               {0, false, 0, 0},         {0x8000, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes buf(2 + c.payload, 0x5A);
    auto r = conn.send_raw_buffer(buf);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
      continue;
    }
    ASSERT_TRUE(flush(conn, ex).has_value());
    Bytes wire(buf.size());
    size_t got = 0;
    while (got < wire.size()) got += size_t(::recv(sv[1], wire.data() + got, wire.size() - got, 0));
    EXPECT_EQ(wire[0], c.h0);
    EXPECT_EQ(wire[1], c.h1);
    EXPECT_EQ(wire.back(), 0x5A);
  }
  // Nothing was written for the refused ones.
  pollfd p{sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(sv[1]);
}

// Two confirmed connections over the two ends of a socket pair, under one key, each adopted onto
// a worker as a tunnel's connection is.
struct ConnectedPair {
  int sv[2] = {-1, -1};
  std::unique_ptr<PackageInterface> mine, theirs;
  Executor mine_ex = vesk_runtime::next_executor(), theirs_ex = vesk_runtime::next_executor();
  ConnectedPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const MixAesKey key{AesKey::random(), AesKey::random()};
    mine = std::make_unique<PackageInterface>(sv[0], kLoopback, kLoopback, secp_device(2).id, key);
    theirs = std::make_unique<PackageInterface>(sv[1], kLoopback, kLoopback, secp_device(2).id, key);
    EXPECT_TRUE(mine->adopt(mine_ex).has_value());
    EXPECT_TRUE(theirs->adopt(theirs_ex).has_value());
  }
  ZarvyResult<Received> receive(MutByteSpan buf) { return testing::receive(*theirs, theirs_ex, buf); }
  ZarvyResult<void> flush() { return testing::flush(*mine, mine_ex); }
};

TEST(TcpConnectionTest, RawFramesGoInOneWriteAndComeOutOneByOne) {
  ConnectedPair pair;
  PackageInterface& mine = *pair.mine;
  const int* sv = pair.sv;

  // Records of every length class, past the reader's buffer in all, so frames straddle reads.
  const size_t lens[] = {1, 1470, 0x7FFF, 5, 0x7FFF, 1416, 0x7FFF, 2};
  Bytes run;
  for (size_t i = 0; i < std::size(lens); ++i) {
    run.push_back(uint8_t(lens[i] >> 8));
    run.push_back(uint8_t(lens[i]));
    run.insert(run.end(), lens[i], uint8_t(i + 1));
  }
  for (Bytes bad : {Bytes{0, 3, 1, 2}, Bytes{0, 0}, Bytes{0x80, 0x00}, Bytes{0, 1, 9, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const Bytes before = bad;
    EXPECT_EQ(mine.send_raw_frames(bad).error().code(), ZarvyErrorCode::InvalidParam);
    EXPECT_EQ(bad, before) << "a refused run is left as it was";
  }
  pollfd p{sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing written for a refused run";

  auto sent = std::async(std::launch::async, [&] {
    Bytes box(kTcpBufferSize);
    return mine.send_package(box, protocol::DynamicPackage(protocol::PingTunnel{9, 2, 0})).has_value() &&
           mine.send_raw_frames(run).has_value() && pair.flush().has_value();
  });
  Bytes rbuf(0x8000);
  auto got = pair.receive(rbuf);
  ASSERT_TRUE(got.has_value() && !got->is_raw());
  EXPECT_EQ(got->box().packages[0].as<protocol::PingTunnel>().package_id, 9u);
  for (size_t i = 0; i < std::size(lens); ++i) {
    got = pair.receive(rbuf);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().to_string();
    ASSERT_TRUE(got->is_raw());
    EXPECT_EQ(Bytes(got->raw().begin(), got->raw().end()), Bytes(lens[i], uint8_t(i + 1))) << i;
  }
  EXPECT_TRUE(sent.get());
  Bytes small(4);
  Bytes five = {0, 0, 1, 2, 3, 4, 5};
  ASSERT_TRUE(mine.send_raw_buffer(five).has_value());
  ASSERT_TRUE(pair.flush().has_value());
  EXPECT_EQ(pair.receive(small).error().msg(), "buffer not enough");
}

// The raw frames read ahead with one are taken without a wait, up to a box frame, a cut frame
// or the room given; whatever is not taken comes out of the next receives.
TEST(TcpConnectionTest, RawFramesReadAheadAreTakenUpToABoxOrACutFrame) {
  ConnectedPair pair;
  PackageInterface& mine = *pair.mine;
  PackageInterface& theirs = *pair.theirs;
  const int* sv = pair.sv;
  auto records = [](std::initializer_list<std::pair<size_t, uint8_t>> frames) {
    Bytes out;
    for (auto [len, fill] : frames) {
      out.push_back(uint8_t(len >> 8));
      out.push_back(uint8_t(len));
      out.insert(out.end(), len, fill);
    }
    return out;
  };
  Bytes box(kTcpBufferSize);
  Bytes first = records({{1470, 1}, {5, 2}, {1416, 3}});
  Bytes second = records({{1416, 4}, {2, 5}, {1416, 6}});
  ASSERT_TRUE(mine.send_raw_frames(first).has_value());
  ASSERT_TRUE(mine.send_package(box, protocol::DynamicPackage(protocol::PingTunnel{9, 2, 0})).has_value());
  ASSERT_TRUE(mine.send_raw_frames(second).has_value());
  ASSERT_TRUE(pair.flush().has_value());
  // Half of one more frame: cut, it stays for a receive that waits for the rest.
  Bytes last = records({{1000, 7}});
  const uint16_t raw_header = *raw_frame_header(1000);
  last[0] = uint8_t(raw_header >> 8);
  last[1] = uint8_t(raw_header);
  ASSERT_EQ(::send(sv[0], last.data(), 500, MSG_NOSIGNAL), 500);

  Bytes rbuf(0x8000);
  auto body = [](ByteSpan b) { return Bytes(b.begin(), b.end()); };
  std::array<ByteSpan, 8> ahead;
  auto got = pair.receive(rbuf);
  ASSERT_TRUE(got.has_value() && got->is_raw());
  EXPECT_EQ(body(got->raw()), Bytes(1470, 1));
  // Room for one: one taken, the next stays.
  ASSERT_EQ(theirs.take_buffered_raw(std::span<ByteSpan>(ahead).first(1)), 1u);
  EXPECT_EQ(body(ahead[0]), Bytes(5, 2));
  ASSERT_EQ(theirs.take_buffered_raw(ahead), 1u) << "stops at the box";
  EXPECT_EQ(body(ahead[0]), Bytes(1416, 3));
  EXPECT_EQ(theirs.take_buffered_raw(ahead), 0u);
  got = pair.receive(rbuf);
  ASSERT_TRUE(got.has_value() && !got->is_raw());
  EXPECT_EQ(got->box().packages[0].as<protocol::PingTunnel>().package_id, 9u);
  got = pair.receive(rbuf);
  ASSERT_TRUE(got.has_value() && got->is_raw());
  EXPECT_EQ(body(got->raw()), Bytes(1416, 4));
  ASSERT_EQ(theirs.take_buffered_raw(ahead), 2u) << "stops at the cut frame";
  EXPECT_EQ(body(ahead[0]), Bytes(2, 5));
  EXPECT_EQ(body(ahead[1]), Bytes(1416, 6));
  EXPECT_EQ(theirs.take_buffered_raw(ahead), 0u);
  ASSERT_EQ(::send(sv[0], last.data() + 500, last.size() - 500, MSG_NOSIGNAL), ssize_t(last.size() - 500));
  got = pair.receive(rbuf);
  ASSERT_TRUE(got.has_value() && got->is_raw());
  EXPECT_EQ(body(got->raw()), Bytes(1000, 7));
}

// Records lying in many runs (a ring's slots in place) leave in order and come out byte-exact
// while the socket takes only part of a write at once: the rest, cut anywhere in a run, waits
// for the flush. A bad record in any run writes nothing.
TEST(TcpConnectionTest, RawFrameRunsLeaveWholeAndInOrderWhateverTheSocketTakes) {
  ConnectedPair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(pair.sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  PackageInterface& mine = *pair.mine;

  const size_t lens[] = {1470, 1, 0x7FFF, 1470, 1470, 9, 1416, 2, 0x7FFF, 1470};
  Bytes ring;
  std::vector<std::pair<size_t, size_t>> bounds;  // each run's offset and length in `ring`
  std::vector<Bytes> expected;
  for (size_t r = 0; r < 40; ++r) {
    const size_t from = ring.size();
    for (size_t k = 0; k < 1 + r % 4; ++k) {
      const size_t len = lens[(r + k) % std::size(lens)];
      ring.push_back(uint8_t(len >> 8));
      ring.push_back(uint8_t(len));
      const uint8_t fill = uint8_t(expected.size() + 1);
      ring.insert(ring.end(), len, fill);
      expected.emplace_back(len, fill);
    }
    bounds.emplace_back(from, ring.size() - from);
  }
  std::vector<MutByteSpan> runs;
  for (auto [from, len] : bounds) runs.push_back(MutByteSpan(ring).subspan(from, len));

  Bytes bad = {0, 3, 1, 2};
  const Bytes ring_before = ring;
  std::vector<MutByteSpan> with_bad = {runs[0], MutByteSpan(bad)};
  EXPECT_EQ(mine.send_raw_frame_runs(with_bad).error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_EQ(ring, ring_before) << "a refused write leaves every run as it was";
  pollfd p{pair.sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing written for a refused write";

  auto reader = std::async(std::launch::async, [&] {
    Bytes rbuf(0x8000);
    std::vector<Bytes> got;
    for (size_t i = 0; i < expected.size(); ++i) {
      auto r = pair.receive(rbuf);
      if (!r || !r->is_raw()) break;
      got.emplace_back(r->raw().begin(), r->raw().end());
    }
    return got;
  });
  bool kept_some = false;
  // On the worker the connection was adopted onto, as its send loop writes.
  auto sent = run_on(pair.mine_ex, [](PackageInterface& c, std::vector<MutByteSpan>& rs,
                                      bool& k) -> vesk_runtime::Task<ZarvyResult<void>> {
    // Half of the runs in one write, then the rest behind what still waits.
    const std::span<const MutByteSpan> all(rs);
    VESK_CO_TRY(c.send_raw_frame_runs(all.first(all.size() / 2)));
    k = c.has_unsent();
    VESK_CO_TRY(c.send_raw_frame_runs(all.subspan(all.size() / 2)));
    co_return co_await c.flush_async();
  }(mine, runs, kept_some));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(kept_some) << "the socket took only part of the first write";
  EXPECT_EQ(reader.get(), expected);
}

TEST(TcpConnectionTest, ConfirmFailures) {
  Client a;
  TestDevice b = secp_device(2);
  FoundKey key = *a.store.create_key(b.device, true);

  {
    SCOPED_TRACE("a key the store does not hold");
    SilentServer s;
    auto out = *connect_to(s.endpoint(), b.device, MixAesKey{});
    auto r = confirm(*out, a.store, protocol::DynamicPackage(syn_of(a.dev, b.id)), milliseconds(200));
    EXPECT_EQ(r.error().to_string(), ZarvyError(ZarvyErrorCode::CryptoError, "key not exists").to_string());
  }
  {
    SCOPED_TRACE("an unconfirmed key before a package no Exchange is made from");
    SilentServer s;
    auto out = *connect_to(s.endpoint(), b.device, key.key);
    protocol::SessionData sd;
    auto r = confirm(*out, a.store, protocol::DynamicPackage(sd), milliseconds(200));
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidInput);
    EXPECT_EQ(r.error().msg(), "exchange cannt merge with first package");
    out.reset();
    EXPECT_TRUE(s.read_some().empty()) << "nothing was written";
  }
  {
    SCOPED_TRACE("no answer in time");
    SilentServer s;
    auto out = *connect_to(s.endpoint(), b.device, key.key);
    auto r = confirm(*out, a.store, protocol::DynamicPackage(syn_of(a.dev, b.id)), milliseconds(200));
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  }
  {
    SCOPED_TRACE("raw data as the answer");
    SilentServer s;
    auto out = *connect_to(s.endpoint(), b.device, key.key);
    int c = ::accept(s.fd, nullptr, nullptr);
    const uint8_t raw[] = {0x80, 0x01, 0x42};
    ASSERT_EQ(::send(c, raw, 3, MSG_NOSIGNAL), 3);
    auto r = confirm(*out, a.store, protocol::DynamicPackage(syn_of(a.dev, b.id)), std::chrono::seconds(5));
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), out->to_string() + " recv first box raw data");
    ::close(c);
  }
  {
    SCOPED_TRACE("nobody listening");
    uint16_t port;
    {
      SilentServer gone;
      port = gone.port;
    }
    auto r = connect_to(Endpoint(Protocol::Tcp, kLoopback.addr().ip(), port), b.device, key.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().code(), ZarvyErrorCode::Timeout) << "refused at once";
  }
}

TEST(TcpConnectionTest, FrameLongerThanTheBufferFailsBeforeItsBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  PackageInterface conn(sv[0], kLoopback, kLoopback, secp_device(2).id, MixAesKey{});
  const Executor ex = vesk_runtime::next_executor();
  ASSERT_TRUE(conn.adopt(ex).has_value());
  const uint8_t header[] = {0x78, 0x01};  // 30,721 bytes announced
  ASSERT_EQ(::send(sv[1], header, 2, MSG_NOSIGNAL), 2);
  Bytes buf(kTcpBufferSize);
  auto r = receive(conn, ex, buf);
  EXPECT_EQ(r.error().to_string(), ZarvyError(ZarvyErrorCode::OutOfLimit, "buffer not enough").to_string());
  ::close(sv[1]);
}

// A write never waits for the peer: what the socket does not take at once waits, in order, for
// the flush on the worker the connection is adopted onto; until then there is nothing to read
// or flush with.
TEST(TcpConnectionTest, WritesNeverWaitForThePeerAndTheRestLeavesWithTheFlush) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  PackageInterface conn(sv[0], kLoopback, kLoopback, secp_device(2).id, MixAesKey{});
  Bytes want;
  for (uint8_t i = 1; i <= 8; ++i) {
    Bytes frame(2 + 0x7FFF, i);
    ASSERT_TRUE(conn.send_raw_buffer(frame).has_value()) << "nobody reads, and the write came back";
    want.insert(want.end(), frame.begin(), frame.end());
  }
  EXPECT_TRUE(conn.has_unsent());
  const Executor ex = vesk_runtime::next_executor();
  Bytes buf(kTcpBufferSize);
  const std::string not_adopted = ZarvyError(ZarvyErrorCode::ErrorState, "connection not adopted").to_string();
  EXPECT_EQ(flush(conn, ex).error().to_string(), not_adopted);
  EXPECT_EQ(receive(conn, ex, buf).error().to_string(), not_adopted);
  ASSERT_TRUE(conn.adopt(ex).has_value());
  auto flushed = std::async(std::launch::async, [&] { return flush(conn, ex); });
  Bytes wire(want.size());
  for (size_t got = 0; got < wire.size();) {
    const ssize_t n = ::recv(sv[1], wire.data() + got, wire.size() - got, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  ASSERT_TRUE(flushed.get().has_value());
  EXPECT_FALSE(conn.has_unsent());
  EXPECT_TRUE(wire == want) << "every frame whole and in order";
  ::close(sv[1]);
}

}  // namespace
}  // namespace vesk_wuq::interface::tcp
