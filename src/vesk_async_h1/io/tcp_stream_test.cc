#include "vesk_async_h1/io/tcp_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vesk_async_h1/testing/loopback.h"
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

// Our side is connected by a task on `maker`, whose context the socket then belongs to.
Pair connect_pair(vesk_runtime::Executor maker = vesk_runtime::next_executor()) {
  uint16_t port = 0;
  vesk_base::UniqueFd listener = testing::bind_loopback(port, 1);
  auto ours = vesk_runtime::spawn_on(maker, connect_tcp("127.0.0.1", port)).wait();
  EXPECT_TRUE(ours.has_value());
  Pair p{std::move(*ours), vesk_base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))};
  EXPECT_GE(p.peer.get(), 0);
  return p;
}

void send_text(const vesk_base::UniqueFd& fd, std::string_view s) {
  ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// A read through the stream's `read`, or started on the loop and awaited in place (the
// server's head read).
enum class ReadForm { Read, Started };

Task<ZarvyResult<std::string>> read_text(std::shared_ptr<AsyncStream> s, ReadForm form) {
  uint8_t buf[64];
  MutByteSpan room(buf, sizeof buf);
  ZarvyResult<size_t> got = size_t{0};
  if (form == ReadForm::Started) got = co_await WaitRead(*s, room);
  else got = co_await s->read(room);
  VESK_CO_TRY(size_t n, std::move(got));
  co_return std::string(reinterpret_cast<char*>(buf), n);
}

class TcpStream : public ::testing::TestWithParam<ReadForm> {
 protected:
  Task<ZarvyResult<std::string>> read_text(std::shared_ptr<AsyncStream> s) {
    return vesk_async_h1::read_text(std::move(s), GetParam());
  }
};

// After a short read the next one may wait on the reactor without trying the socket first:
// bytes that come while nothing reads (the reactor sees them with no read queued) and an end of
// data that came with the last bytes must still be found, and found again by every read after
// it, an abort must end the wait, and the stream must read on after it. Read from the socket's
// own worker (where the reactor's receive is ours) and from another.
TEST_P(TcpStream, ReadsAfterAShortReadSeeEveryArrivalAndEndOnAbort) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "read on the socket's worker" : "read on another worker");
    vesk_runtime::Executor maker = vesk_runtime::next_executor();
    vesk_runtime::Executor reader = maker;
    if (!own) {
      if (vesk_runtime::worker_threads() < 2) continue;
      while (reader == maker) reader = vesk_runtime::next_executor();
    }
    Pair p = connect_pair(maker);
    ASSERT_TRUE(p.ours->starts_reads());
    auto read_now = [&] {
      return vesk_runtime::spawn_on(reader, vesk_runtime::timeout(std::chrono::seconds(10), read_text(p.ours))).wait();
    };
    send_text(p.peer, "a");
    auto first = read_now();
    ASSERT_TRUE(first.has_value()) << first.error().msg();
    EXPECT_EQ(*first, "a");

    // Arrives while no read waits; the runtime's reactor runs meanwhile.
    send_text(p.peer, "b");
    std::this_thread::sleep_for(20ms);
    auto second = read_now();
    ASSERT_TRUE(second.has_value()) << second.error().msg();
    EXPECT_EQ(*second, "b");

    // A read that waits (the socket is empty) ends with the abort of its task.
    auto waiting = vesk_runtime::spawn_on(reader, read_text(p.ours));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    waiting.abort();
    auto aborted = waiting.wait();
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().code(), ZarvyErrorCode::Aborted);

    send_text(p.peer, "c");
    auto third = read_now();
    ASSERT_TRUE(third.has_value()) << third.error().msg();
    EXPECT_EQ(*third, "c");

    // Sent while a read waits.
    auto fourth = vesk_runtime::spawn_on(reader, read_text(p.ours));
    std::this_thread::sleep_for(20ms);
    send_text(p.peer, "d");
    auto got = fourth.wait();
    ASSERT_TRUE(got.has_value()) << got.error().msg();
    EXPECT_EQ(*got, "d");

    // The last bytes and the end of data arrive together while nothing reads: after the short
    // read of the bytes, the next read must find the end (no further readiness report comes).
    send_text(p.peer, "e");
    p.peer.reset();
    std::this_thread::sleep_for(20ms);
    auto last = read_now();
    ASSERT_TRUE(last.has_value()) << last.error().msg();
    EXPECT_EQ(*last, "e");
    auto end = read_now();
    ASSERT_TRUE(end.has_value()) << end.error().msg();
    EXPECT_EQ(*end, "");
    // The end stays: a read after it (a head decoder that met the end mid-line reads once more)
    // ends at once too, with no readiness left to wake it.
    auto after_end = read_now();
    ASSERT_TRUE(after_end.has_value()) << after_end.error().msg();
    EXPECT_EQ(*after_end, "");
  }
}

// A stream may be read by a task on another worker than the one it was made on (a request's
// body read by a task the handler spawned, say): the socket's completion comes on the thread
// of the socket's worker, but the task must go on on its own, where everything else of it runs.
TEST_P(TcpStream, AWaitOnAnotherWorkersSocketResumesOnTheTasksOwnWorker) {
  if (vesk_runtime::worker_threads() < 2) GTEST_SKIP() << "needs two workers";
  vesk_runtime::Executor maker = vesk_runtime::next_executor();
  vesk_runtime::Executor reader = vesk_runtime::next_executor();
  while (reader == maker) reader = vesk_runtime::next_executor();
  Pair p = connect_pair(maker);
  ASSERT_TRUE(p.ours && p.peer.get() >= 0);

  auto stays = [](std::shared_ptr<AsyncStream> s, ReadForm form) -> Task<ZarvyResult<bool>> {
    const auto before = std::this_thread::get_id();
    VESK_CO_TRY(std::string got, co_await vesk_async_h1::read_text(std::move(s), form));
    co_return got == "x" && std::this_thread::get_id() == before;
  };
  auto waiting = vesk_runtime::spawn_on(reader, stays(p.ours, GetParam()));
  // Sent once the read is likely waiting on the reactor (sent earlier, the read only takes it
  // at once, which proves less but cannot fail).
  std::this_thread::sleep_for(50ms);
  send_text(p.peer, "x");
  auto r = waiting.wait();
  ASSERT_TRUE(r.has_value()) << r.error().msg();
  EXPECT_TRUE(*r) << "the task went on on the socket's worker";
}

INSTANTIATE_TEST_SUITE_P(BothForms, TcpStream, ::testing::Values(ReadForm::Read, ReadForm::Started));

}  // namespace
}  // namespace vesk_async_h1
