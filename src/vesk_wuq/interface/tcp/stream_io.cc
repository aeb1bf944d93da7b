#include "vesk_wuq/interface/tcp/stream_io.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/thread_executor.h"

namespace vesk_wuq::interface::tcp {
namespace {

using interface_internal::kAsTuple;
using interface_internal::Wake;

// What the stream's two tasks and its I/O object share: the last of them closes the socket.
struct Connection {
  Connection(vesk_runtime::Executor ex, vesk_base::UniqueFd socket)
      : ex(ex),
        fd(socket.get()),
        pending(std::move(socket)),
        send(std::make_shared<Wake>(ex)),
        recv(std::make_shared<Wake>(ex)),
        socket(ex) {}

  const vesk_runtime::Executor ex;  // the worker that serves the connection
  const int fd;  // for the shutdowns, which come from any thread
  vesk_base::UniqueFd pending;  // until start adopts it
  std::optional<ZarvyError> adopt_error;
  std::shared_ptr<Wake> send, recv;
  boost::asio::ip::tcp::socket socket;
};

vesk_runtime::Task<void> write_task(std::shared_ptr<Connection> c, std::shared_ptr<TcpStream> stream) {
  for (;;) {
    const TcpStream::SendStep step = stream->next_batch();
    if (step.done) co_return;
    if (c->adopt_error) {
      stream->on_send_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, c->adopt_error->msg()));
      co_return;
    }
    if (step.bytes.empty()) {
      co_await c->send->wait();
      continue;
    }
    auto [ec, n] = co_await boost::asio::async_write(
        c->socket, boost::asio::buffer(step.bytes.data(), step.bytes.size()), kAsTuple);
    if (ec) {
      stream->on_send_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, ec.message()));
      co_return;
    }
    if (!stream->on_sent()) co_return;
  }
}

// The bytes a read takes from the socket are the stream's only until on_received returns (a
// record cut short is copied by the stream's decoder), and nothing suspends between the two: so
// the streams of a worker share one buffer, and an idle stream holds none.
MutByteSpan worker_read_buffer(size_t size) {
  thread_local Bytes buffer;
  if (buffer.size() < size) buffer.resize(size);
  return MutByteSpan(buffer.data(), size);
}

// Reads in a row before the task lets the worker's other tasks run: a stream whose bytes keep
// coming must not hold its worker.
constexpr int kReadsPerTurn = 16;

vesk_runtime::Task<void> read_task(std::shared_ptr<Connection> c, std::shared_ptr<TcpStream> stream) {
  int reads = 0;
  for (;;) {
    const TcpStream::ReadStep step = stream->next_read();
    if (step.done) co_return;
    if (c->adopt_error) {
      stream->on_recv_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, c->adopt_error->msg()));
      co_return;
    }
    if (step.size == 0) {
      co_await c->recv->wait();
      continue;
    }
    MutByteSpan in = worker_read_buffer(step.size);
    const ssize_t k = ::recv(c->fd, in.data(), in.size(), MSG_DONTWAIT);
    if (k > 0) {
      if (!stream->on_received(in.first(size_t(k)))) co_return;
      if (++reads == kReadsPerTurn) {
        reads = 0;
        co_await boost::asio::post(c->ex, boost::asio::use_awaitable);
      }
    } else if (k == 0) {
      stream->on_peer_closed();
      co_return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      auto [ec] = co_await c->socket.async_wait(boost::asio::socket_base::wait_read, kAsTuple);
      if (ec) {
        stream->on_recv_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, ec.message()));
        co_return;
      }
    } else {
      stream->on_recv_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, std::strerror(errno)));
      co_return;
    }
  }
}

class WorkerStreamIo final : public TcpStreamIo {
 public:
  explicit WorkerStreamIo(vesk_base::UniqueFd fd)
      : c_(std::make_shared<Connection>(vesk_runtime::next_executor(), std::move(fd))) {}

  void start(std::shared_ptr<TcpStream> stream) override {
    const vesk_runtime::Executor ex = c_->ex;
    auto adopted = interface_internal::adopt_socket(ex, std::move(c_->pending));
    if (adopted) {
      c_->socket = std::move(*adopted);
    } else {
      c_->adopt_error = adopted.error();
    }
    vesk_runtime::spawn_on(ex, read_task(c_, stream));
    vesk_runtime::spawn_on(ex, write_task(c_, std::move(stream)));
  }
  void send_ready() override { c_->send->notify(); }
  void recv_ready() override { c_->recv->notify(); }
  void shutdown_write() override { ::shutdown(c_->fd, SHUT_WR); }
  void shutdown_read() override { ::shutdown(c_->fd, SHUT_RD); }
  RecordCipherPool* cipher_pool() override { return &shared_cipher_pool(); }

 private:
  std::shared_ptr<Connection> c_;
};

class WorkerStreamIoFactory final : public TcpStreamIoFactory {
 public:
  std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket) override {
    if (!socket.valid()) return nullptr;
    return std::make_unique<WorkerStreamIo>(std::move(socket));
  }
};

}  // namespace

TcpStreamIoFactory& worker_stream_io() {
  static WorkerStreamIoFactory factory;
  return factory;
}

std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket) {
  return worker_stream_io().stream_io(std::move(socket));
}

namespace {
// The pool's threads, named: a process's thread list tells them from the workers.
class CipherThreads final : public vesk_base::Executor {
 public:
  std::unique_ptr<Job> start(std::function<void()> job) override {
    return thread_executor().start([job = std::move(job)] {
      (void)pthread_setname_np(pthread_self(), "vesk-cipher");
      job();
    });
  }
};
}  // namespace

RecordCipherPool& shared_cipher_pool() {
  // Leaked on purpose: a connection's writer may still encrypt while statics are destroyed.
  static CipherThreads* threads = new CipherThreads;
  static RecordCipherPool* pool =
      new RecordCipherPool(RecordCipherPool::workers_for(std::thread::hardware_concurrency()), *threads);
  return *pool;
}

}  // namespace vesk_wuq::interface::tcp
