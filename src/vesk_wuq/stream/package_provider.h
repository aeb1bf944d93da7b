// The package stream as a stream's carrier: the stream runs over the remote's UDP tunnels in
// SessionData packages, its timer steps every `stream.package.timer_interval` on the stack's
// alarms while the stream has something for it (none while it is idle), and its outcome reaches the container (a broken writer breaks the stream and marks the
// tunnel dead; both halves closed tell it the carrier shut down).
//
//   VESK_TRY(auto carrier, PackageStreamProvider::create(stream, tunnel, local_id, remote_id));
//   // handed to StreamContainer::establish_with's carrier factory
#pragma once

#include <memory>
#include <mutex>

#include "vesk_wuq/stream/package/stream.h"
#include "vesk_wuq/stream/package/timer.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/stream/stack.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

class PackageStreamProvider final : public StreamProvider,
                                    public SessionDataHandler,
                                    public SessionDataSender,
                                    public std::enable_shared_from_this<PackageStreamProvider> {
  struct Private {};

 public:
  static ZarvyResult<std::shared_ptr<StreamProvider>> create(const std::shared_ptr<StreamContainer>& stream,
                                                             const std::shared_ptr<TunnelContainer>& tunnel,
                                                             IncreaseId local_id, IncreaseId remote_id);
  PackageStreamProvider(Private, const StreamConfig& config, std::shared_ptr<StreamStack> stack,
                        const std::shared_ptr<StreamContainer>& stream, std::shared_ptr<TunnelContainer> tunnel,
                        IncreaseId local_id, IncreaseId remote_id);
  ~PackageStreamProvider() override;

  std::string to_string() const override { return stream_.to_string(); }
  IncreaseId remote_id() const override { return stream_.remote_id(); }
  vesk_base::Endpoint local_ep() const override;
  vesk_base::Endpoint remote_ep() const override;
  void start(const std::shared_ptr<StreamContainer>& stream) override;
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override { return shared_from_this(); }
  ZarvyResult<void> shutdown(ShutdownHow how, StreamContainer& stream) override;
  Poll<size_t> poll_readable(Waker waker) override { return stream_.readable(std::move(waker)); }
  Poll<size_t> poll_read(MutByteSpan buf, Waker waker) override { return stream_.read(buf, std::move(waker)); }
  Poll<size_t> poll_write(ByteSpan buf, Waker waker) override { return stream_.write(buf, std::move(waker)); }
  Poll<void> poll_flush(Waker waker) override { return stream_.flush(std::move(waker)); }
  Poll<void> poll_close(Waker waker) override { return stream_.close(std::move(waker)); }

  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) override {
    return stream_.on_package(package);
  }
  ZarvyResult<size_t> send_session_data(const protocol::SessionData& package) override;
  void send_session_datas(std::span<const protocol::SessionData> packages,
                          std::span<ZarvyResult<size_t>> results) override;

 private:
  void on_timer();

  std::weak_ptr<StreamStack> stack_;
  std::shared_ptr<TunnelContainer> tunnel_;
  PackageStream stream_;
  PackageStreamTimer timer_;
  std::mutex mutex_;
  std::weak_ptr<StreamContainer> container_;
};

}  // namespace vesk_wuq
