// The stack's debug adaptor: nc's streams come from the stream manager, get_chunk's and
// get_file's downloads are tasks of the named-data service's download tree, read through their
// task readers.
#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>

#include "vesk_runtime/runtime.h"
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

  // A read may give fewer bytes than asked: the staging buffer stays at most kMaxStaging, so a
  // caller that asks for a chunk's whole declared length costs what arrives, not what it asks.
  Task<ZarvyResult<size_t>> read(MutByteSpan buf) override {
    std::shared_ptr<State> state = state_;
    const size_t want = std::min(buf.size(), kMaxStaging);
    if (state->staging.size() < want) state->staging.resize(want);
    auto done = std::make_shared<Handover<ZarvyResult<size_t>>>();
    state->reader->read(MutByteSpan(state->staging).first(want),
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
  static constexpr size_t kMaxStaging = size_t{1} << 20;
  struct State {
    std::unique_ptr<Reader> reader;
    Bytes staging;
  };
  std::shared_ptr<ndn::DownloadTask> task_;
  std::shared_ptr<State> state_;
};

// The console's sources are fixed: once the download has given up on every one of them (the
// context drained), nothing can bring it further, so the task fails instead of waiting for
// sources that never come, which would hold the command and its console connection for good.
class DrainTarget {
 public:
  // The task is known only once it was made: a drain before that fails it here.
  void set(const std::shared_ptr<ndn::DownloadTask>& task) {
    {
      std::lock_guard lock(mu_);
      task_ = task;
      if (!drained_) return;
    }
    fail(*task);
  }
  void drain() {
    std::shared_ptr<ndn::DownloadTask> task;
    {
      std::lock_guard lock(mu_);
      drained_ = true;
      task = task_.lock();
    }
    // Away from the downloader that tells of the drain, which may hold its task's state.
    if (task) boost::asio::post(vesk_runtime::next_executor(), [task] { fail(*task); });
  }

 private:
  static void fail(ndn::DownloadTask& task) {
    (void)task.cancel_by_error(ZarvyError(vesk_base::ZarvyErrorCode::NotFound, "no source has the chunk"));
  }
  std::mutex mu_;
  std::weak_ptr<ndn::DownloadTask> task_;
  bool drained_ = false;
};

class FixedSourcesContext final : public ndn::DownloadContext {
 public:
  FixedSourcesContext(std::unique_ptr<ndn::DownloadContext> inner, std::shared_ptr<DrainTarget> target)
      : inner_(std::move(inner)), target_(std::move(target)) {}

  bool is_mergable() const override { return inner_->is_mergable(); }
  std::unique_ptr<ndn::DownloadContext> clone_as_context() const override {
    return std::make_unique<FixedSourcesContext>(inner_->clone_as_context(), target_);
  }
  std::optional<std::string> referer() const override { return inner_->referer(); }
  void update_at(std::function<void(uint64_t)> done) const override { inner_->update_at(std::move(done)); }
  void sources_of(const ndn::DownloadSourceFilter& filter, size_t limit,
                  std::function<void(std::vector<ndn::DownloadSource>)> done) const override {
    inner_->sources_of(filter, limit, std::move(done));
  }
  void on_drain() override {
    inner_->on_drain();
    target_->drain();
  }

 private:
  std::unique_ptr<ndn::DownloadContext> inner_;
  std::shared_ptr<DrainTarget> target_;
};

// The context of a console download over `sources`, and the target its task is set into.
std::pair<std::unique_ptr<ndn::DownloadContext>, std::shared_ptr<DrainTarget>> console_context(
    const std::vector<vesk_base::DeviceDesc>& sources) {
  auto target = std::make_shared<DrainTarget>();
  return {std::make_unique<FixedSourcesContext>(SampleDownloadContext::desc_streams(std::string(), sources), target),
          target};
}

}  // namespace

const StackConfig& StackDebug::config() const { return stack_.config(); }

DeviceCache& StackDebug::device_cache() { return stack_.device_cache(); }

DatagramManager& StackDebug::datagrams() { return *stack_.datagram_manager(); }

std::unique_ptr<ndn::ChunkReader> StackDebug::ndn_chunk_reader() {
  return stack_.ndn_chunk_reader();
}

debug::SnConnStatus StackDebug::sn_conn_status() {
  std::optional<SnStatus> s = stack_.sn_client()->ping()->status();
  if (!s) return debug::SnConnStatus::NoStatus;
  return *s == SnStatus::Online ? debug::SnConnStatus::Connected
                                : debug::SnConnStatus::NotConnected;
}

Task<ZarvyResult<std::unique_ptr<debug::DebugStream>>> StackDebug::connect_stream(
    const Device& remote, uint16_t vport, Bytes question) {
  using Opened = ZarvyResult<std::shared_ptr<StreamContainer>>;
  auto opened = std::make_shared<Handover<Opened>>();
  stack_.stream_manager()->connect(vport, std::move(question),
                                   BuildTunnelParams{remote.desc, std::nullopt, remote},
                            [opened](Opened r) { opened->give(std::move(r)); });
  VESK_CO_TRY(std::shared_ptr<StreamContainer> stream, co_await opened->take());
  co_return std::make_unique<GuardDebugStream>(StreamGuard::from(std::move(stream)));
}

Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> StackDebug::download_chunk(
    const vesk_base::ChunkId& chunk, std::vector<vesk_base::DeviceDesc> sources) {
  auto [context, task] = console_context(sources);
  VESK_CO_TRY(auto got,
              ndn::download_chunk(*stack_.ndn(), chunk, std::nullopt, std::move(context)));
  task->set(got.first);
  co_return std::make_unique<TaskDownloadReader<ndn::ChunkTaskReader>>(std::move(got.first), std::move(got.second));
}

Task<ZarvyResult<std::unique_ptr<debug::DebugDownloadReader>>> StackDebug::download_file(
    const vesk_base::File& file, std::vector<vesk_base::DeviceDesc> sources) {
  auto [context, task] = console_context(sources);
  VESK_CO_TRY(auto got, ndn::download_file(*stack_.ndn(), file, std::nullopt, std::move(context)));
  task->set(got.first);
  co_return std::make_unique<TaskDownloadReader<ndn::ChunkListTaskReader>>(std::move(got.first),
                                                                           std::move(got.second));
}

}  // namespace vesk_wuq
