#include "vesk_wuq/interface/tcp/stream_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/interface/thread_executor.h"

namespace vesk_wuq::interface::tcp {
namespace {

// The stream's own: what these threads log is the stream's work.
constexpr const char* kTarget = "vesk_wuq::stream::tcp::stream";

// A wake-up that is never lost: one told before the wait is seen by it.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
    set_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class ThreadStreamIo final : public TcpStreamIo {
 public:
  explicit ThreadStreamIo(vesk_base::UniqueFd fd) : fd_(std::move(fd)) {}

  void start(std::shared_ptr<TcpStream> stream) override {
    // Both ciphered; the stream (and this object with it) may end with the thread's hold, so
    // the library's state goes after it and nothing of this object is used past it.
    std::thread([this, self = stream]() mutable {
      receive_loop(*self);
      self.reset();
      vesk_base::release_crypto_thread_state();
    }).detach();
    std::thread([this, self = std::move(stream)]() mutable {
      writer_loop(*self);
      self.reset();
      vesk_base::release_crypto_thread_state();
    }).detach();
  }
  void send_ready() override { send_.notify(); }
  void recv_ready() override { recv_.notify(); }
  void shutdown_write() override { ::shutdown(fd_.get(), SHUT_WR); }
  void shutdown_read() override { ::shutdown(fd_.get(), SHUT_RD); }
  RecordCipherPool* cipher_pool() override { return &shared_cipher_pool(); }

 private:
  void writer_loop(TcpStream& stream) {
    for (;;) {
      const TcpStream::SendStep step = stream.next_batch();
      if (step.done) return;
      if (step.bytes.empty()) {
        send_.wait();
        continue;
      }
      const uint8_t* batch = step.bytes.data();
      const size_t n = step.bytes.size();
      size_t off = 0;
      while (off < n) {
        ssize_t k = ::send(fd_.get(), batch + off, n - off, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          stream.on_send_failed(k == 0 ? ZarvyError(ZarvyErrorCode::BrokenPipe, "write zero")
                                       : ZarvyError(ZarvyErrorCode::BrokenPipe, std::strerror(errno)));
          return;
        }
        off += size_t(k);
      }
      if (!stream.on_sent()) return;
    }
  }

  void receive_loop(TcpStream& stream) {
    Bytes in(stream.read_size());
    for (;;) {
      const TcpStream::ReadStep step = stream.next_read();
      if (step.done) return;
      if (step.size == 0) {
        recv_.wait();
        continue;
      }
      ssize_t k = ::recv(fd_.get(), in.data(), step.size, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k > 0) {
        if (!stream.on_received(MutByteSpan(in.data(), size_t(k)))) return;
      } else if (k == 0) {
        stream.on_peer_closed();
        return;
      } else {
        stream.on_recv_failed(ZarvyError(ZarvyErrorCode::BrokenPipe, std::strerror(errno)));
        return;
      }
    }
  }

  vesk_base::UniqueFd fd_;
  Signal send_, recv_;
};

class ThreadStreamIoFactory final : public TcpStreamIoFactory {
 public:
  std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket) override {
    if (!socket.valid()) return nullptr;
    return std::make_unique<ThreadStreamIo>(std::move(socket));
  }
};

}  // namespace

TcpStreamIoFactory& thread_stream_io() {
  static ThreadStreamIoFactory factory;
  return factory;
}

std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket) {
  return thread_stream_io().stream_io(std::move(socket));
}

RecordCipherPool& shared_cipher_pool() {
  // Leaked on purpose: a connection's writer may still encrypt while statics are destroyed.
  static RecordCipherPool* pool =
      new RecordCipherPool(RecordCipherPool::workers_for(std::thread::hardware_concurrency()), thread_executor());
  return *pool;
}

}  // namespace vesk_wuq::interface::tcp
