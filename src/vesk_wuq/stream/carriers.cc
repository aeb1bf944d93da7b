#include "vesk_wuq/stream/carriers.h"

#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/stream/package_provider.h"

namespace vesk_wuq {

ZarvyResult<std::shared_ptr<StreamProvider>> DefaultStreamCarriers::package_stream(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>& tunnel,
    IncreaseId local_id, IncreaseId remote_id) {
  return PackageStreamProvider::create(stream, tunnel, local_id, remote_id);
}

ZarvyResult<std::shared_ptr<StreamProvider>> DefaultStreamCarriers::tcp_stream(
    const std::shared_ptr<StreamContainer>& stream, StreamProviderSelector::Tcp way) {
  auto s = stream->stack();
  if (!s) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  VESK_TRY(auto carrier, TcpStream::create(stream, tcp_.stream_io(std::move(way.socket)), way.key,
                                           s->stream_config(), s->alarms(), way.local, way.remote));
  return std::shared_ptr<StreamProvider>(std::move(carrier));
}

}  // namespace vesk_wuq
