// Download contexts over a fixed list of source devices, for programs that know where a
// chunk lies: every source is asked for a stream of the chunk, in the order given.
//
//   auto ctx = SampleDownloadContext::desc_streams("debug", {peer_a.desc, peer_b.desc});
//   SingleSourceContext one(std::nullopt, source);        // never merged with another download
//
// The sample context's handles share one state under a reader-writer lock held only for a copy.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/task.h"

namespace vesk_wuq {

class SampleDownloadContext final : public ndn::DownloadContext {
 public:
  // One Stream source per description, in order; its update time is now.
  static std::unique_ptr<SampleDownloadContext> desc_streams(std::optional<std::string> referer,
                                                             const std::vector<vesk_base::DeviceDesc>& sources);

  std::unique_ptr<ndn::DownloadContext> clone_as_context() const override;
  std::optional<std::string> referer() const override;
  void update_at(std::function<void(uint64_t)> done) const override;
  void sources_of(const ndn::DownloadSourceFilter& filter, size_t limit,
                  std::function<void(std::vector<ndn::DownloadSource>)> done) const override;

 private:
  struct State {
    std::optional<std::string> referer;
    mutable std::shared_mutex mutex;
    uint64_t update_at = 0;
    std::vector<ndn::DownloadSource> sources;
  };
  explicit SampleDownloadContext(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class SingleSourceContext final : public ndn::DownloadContext {
 public:
  SingleSourceContext(std::optional<std::string> referer, ndn::DownloadSource source);

  bool is_mergable() const override { return false; }
  std::unique_ptr<ndn::DownloadContext> clone_as_context() const override;
  std::optional<std::string> referer() const override { return referer_; }
  void update_at(std::function<void(uint64_t)> done) const override { done(update_at_); }
  // The one source when the filter passes it and `limit` is not 0.
  void sources_of(const ndn::DownloadSourceFilter& filter, size_t limit,
                  std::function<void(std::vector<ndn::DownloadSource>)> done) const override;

 private:
  std::optional<std::string> referer_;
  ndn::DownloadSource source_;
  uint64_t update_at_;
};

}  // namespace vesk_wuq
