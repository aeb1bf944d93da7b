#include "vesk_wuq/debug/stack.h"

namespace vesk_wuq::debug {

// A stack without the service answers the command with this error; never with success.
namespace {
ZarvyError not_available(std::string_view what) {
  return ZarvyError(vesk_base::ZarvyErrorCode::NotSupport, std::string(what) + " not available in this stack");
}
}  // namespace

Task<ZarvyResult<std::unique_ptr<DebugStream>>> DebugStack::connect_stream(const Device&, uint16_t, Bytes) {
  co_return not_available("streams");
}

Task<ZarvyResult<std::unique_ptr<DebugDownloadReader>>> DebugStack::download_chunk(const vesk_base::ChunkId&,
                                                                                  std::vector<DeviceDesc>) {
  co_return not_available("chunk downloads");
}

Task<ZarvyResult<std::unique_ptr<DebugDownloadReader>>> DebugStack::download_file(const vesk_base::File&,
                                                                                 std::vector<DeviceDesc>) {
  co_return not_available("file downloads");
}

std::unique_ptr<ndn::ChunkReader> DebugStack::ndn_chunk_reader() { return nullptr; }

SnConnStatus DebugStack::sn_conn_status() { return SnConnStatus::NoStatus; }

}  // namespace vesk_wuq::debug
