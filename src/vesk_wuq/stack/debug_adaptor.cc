// The debug console's streams and downloads on this stack: nc's streams come from the stream
// manager, get_chunk's and get_file's downloads are tasks of the named-data service's download
// tree, read through their task readers.
#include <cstring>

#include "vesk_wuq/debug/await.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/async_stream.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/utils/ndn/download.h"

namespace vesk_wuq {

namespace {

using debug_internal::Handover;
using vesk_runtime::Task;

class GuardDebugStream final : public debug::DebugStream {
 public:
  explicit GuardDebugStream(StreamGuard guard) : stream_(std::move(guard)) {}

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override { return stream_.read(buf); }
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override { return stream_.write(buf); }
  ZarvyResult<void> shutdown() override { return stream_.guard().stream()->shutdown(ShutdownHow::Both); }

 private:
  GuardStream stream_;
};

// A task reader as the console reads it. The task reader fills a buffer of its own, copied
// out once the read is done: a caller that stops waiting (its task cancelled) leaves nothing
// behind that the transfer could still write into. A read in flight holds the reader; ending
// the task settles that read, so dropping this object before the end cancels the download.
template <class Reader>
class TaskDownloadReader final : public debug::DebugDownloadReader {
 public:
  TaskDownloadReader(std::shared_ptr<ndn::DownloadTask> task, std::unique_ptr<Reader> reader)
      : task_(std::move(task)), state_(std::make_shared<State>()) {
    state_->reader = std::move(reader);
  }
  ~TaskDownloadReader() override {
    if (task_->state().kind != ndn::NdnTaskState::Kind::Finished) {
      (void)task_->cancel_by_error(ZarvyError(vesk_base::ZarvyErrorCode::Interrupted, "user canceled"));
    }
  }

  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    std::shared_ptr<State> state = state_;
    if (state->staging.size() < buf.size()) state->staging.resize(buf.size());
    auto done = std::make_shared<Handover<ZarvyResult<size_t>>>();
    state->reader->read(MutByteSpan(state->staging).first(buf.size()),
                        [state, done](ZarvyResult<size_t> n) { done->give(std::move(n)); });
    ZarvyResult<size_t> n = co_await done->take();
    if (!n) {
      // The reader gives the code alone; the task holds the whole error.
      ndn::NdnTaskState s = task_->state();
      if (s.kind == ndn::NdnTaskState::Kind::Error && s.error) co_return std::move(*s.error);
      co_return std::move(n).error();
    }
    if (*n > 0) std::memcpy(buf.data(), state->staging.data(), *n);
    co_return *n;
  }

 private:
  struct State {
    std::unique_ptr<Reader> reader;
    Bytes staging;
  };
  std::shared_ptr<ndn::DownloadTask> task_;
  std::shared_ptr<State> state_;
};

}  // namespace

Task<ZarvyResult<std::unique_ptr<debug::DebugStream>>> Stack::connect_stream(const Device& remote, uint16_t vport,
                                                                             Bytes question) {
  using Opened = ZarvyResult<std::shared_ptr<StreamContainer>>;
  auto opened = std::make_shared<Handover<Opened>>();
  stream_manager()->connect(vport, std::move(question), BuildTunnelParams{remote.desc, std::nullopt, remote},
                            [opened](Opened r) { opened->give(std::move(r)); });
  VESK_CO_TRY(std::shared_ptr<StreamContainer> stream, co_await opened->take());
  co_return std::make_unique<GuardDebugStream>(StreamGuard::from(std::move(stream)));
}

Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> Stack::download_chunk(
    const vesk_base::ChunkId& chunk, std::vector<vesk_base::DeviceDesc> sources) {
  VESK_CO_TRY(auto got, ndn::download_chunk(*ndn_, chunk, std::nullopt,
                                            SampleDownloadContext::desc_streams(std::string(), sources)));
  co_return std::make_unique<TaskDownloadReader<ndn::ChunkTaskReader>>(std::move(got.first), std::move(got.second));
}

Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> Stack::download_file(const vesk_base::File& file,
                                                                                   std::vector<vesk_base::DeviceDesc> sources) {
  VESK_CO_TRY(auto got, ndn::download_file(*ndn_, file, std::nullopt,
                                           SampleDownloadContext::desc_streams(std::string(), sources)));
  co_return std::make_unique<TaskDownloadReader<ndn::ChunkListTaskReader>>(std::move(got.first),
                                                                           std::move(got.second));
}

}  // namespace vesk_wuq
