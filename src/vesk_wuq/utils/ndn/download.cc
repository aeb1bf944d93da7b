/*
 * Answers a download's questions about where to fetch from, using sources fixed when the context
 * is built. One context keeps its list in a state that its clones share, the other holds a single
 * source by value. Both pass their answers to a callback, which runs before the call returns.
 */
#include "vesk_wuq/utils/ndn/download.h"

#include <mutex>

#include "vesk_base/base/time.h"

namespace vesk_wuq {

std::unique_ptr<SampleDownloadContext> SampleDownloadContext::desc_streams(
    std::optional<std::string> referer, const std::vector<vesk_base::DeviceDesc>& sources) {
  auto s = std::make_shared<State>();
  s->referer = std::move(referer);
  s->update_at = vesk_base::zarvy_time_now();
  for (const auto& desc : sources) {
    auto id = vesk_base::device_id(desc);
    if (!id) continue;  // a description without an id names no device to ask
    s->sources.push_back(ndn::DownloadSource{*id, std::make_shared<const vesk_base::DeviceDesc>(desc),
                                             ndn::ChunkCodecDesc::stream()});
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<SampleDownloadContext>(new SampleDownloadContext(std::move(s)));
}

std::unique_ptr<ndn::DownloadContext> SampleDownloadContext::clone_as_context() const {
  // The clone points at the same state, so no source is copied.
  return std::unique_ptr<ndn::DownloadContext>(new SampleDownloadContext(state_));
}

// Read without the lock: the referer is set before the state is first shared and not written here
// afterwards.
std::optional<std::string> SampleDownloadContext::referer() const { return state_->referer; }

void SampleDownloadContext::update_at(std::function<void(uint64_t)> done) const {
  uint64_t t;
  {
    // The lock ends with this block, so `done` runs without it and cannot hold up a writer.
    std::shared_lock lock(state_->mutex);
    t = state_->update_at;
  }
  done(t);
}

void SampleDownloadContext::sources_of(const ndn::DownloadSourceFilter& filter, size_t limit,
                                       std::function<void(std::vector<ndn::DownloadSource>)> done) const {
  std::vector<ndn::DownloadSource> out;
  {
    std::shared_lock lock(state_->mutex);
    for (const auto& s : state_->sources) {
      // Tested before adding, so a limit of 0 gives an empty list. Sources the filter rejects do
      // not count towards the limit.
      if (out.size() >= limit) break;
      if (filter.check(s)) out.push_back(s);
    }
  }
  done(std::move(out));
}

SingleSourceContext::SingleSourceContext(std::optional<std::string> referer, ndn::DownloadSource source)
    : referer_(std::move(referer)), source_(std::move(source)), update_at_(vesk_base::zarvy_time_now()) {}

std::unique_ptr<ndn::DownloadContext> SingleSourceContext::clone_as_context() const {
  // A full copy, which keeps the original's update time instead of taking a new one.
  return std::make_unique<SingleSourceContext>(*this);
}

void SingleSourceContext::sources_of(const ndn::DownloadSourceFilter& filter, size_t limit,
                                     std::function<void(std::vector<ndn::DownloadSource>)> done) const {
  std::vector<ndn::DownloadSource> out;
  if (limit > 0 && filter.check(source_)) out.push_back(source_);
  done(std::move(out));
}

}  // namespace vesk_wuq
