// The stack's stream service: every live stream by its local session id (and the accepted ones
// by who opened them), the streams removed lately (still found for `stream.reserving_timeout`
// after the last lookup that found them, so late packages reach them), the listeners by virtual
// port, and the routing of the stream packages the tunnel containers hand on. A stream is born
// here: `connect` on the opening side, `try_accept` on a SYN.
//
//   manager->connect(80, question, params, [](ZarvyResult<std::shared_ptr<StreamContainer>> s) {...});
//   VESK_TRY(StreamListenerGuard g, manager->listen(80));
//
// Locks, taken only in this order: listeners, stream table, reserving caches. None is held while
// a package is handed to a stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/stream/listener.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

// Who opened an accepted stream. Ordered by the device id's bytes, then the sequence.
struct RemoteSequence {
  DeviceId remote;
  TempSeq sequence;
  // "{id:<id>, seq:TempSeq(n)}"
  std::string to_string() const;
  friend bool operator==(const RemoteSequence&, const RemoteSequence&) = default;
  friend auto operator<=>(const RemoteSequence& a, const RemoteSequence& b) {
    ByteSpan x = a.remote.as_slice(), y = b.remote.as_slice();
    if (auto c = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()); c != 0) return c;
    return a.sequence.value <=> b.sequence.value;
  }
};

using StreamCallback = std::function<void(ZarvyResult<std::shared_ptr<StreamContainer>>)>;

class StreamManager : public std::enable_shared_from_this<StreamManager> {
 public:
  explicit StreamManager(std::weak_ptr<StreamStack> stack);

  // "StreamManager {local:<id>}"
  std::string to_string() const;

  // Opens a stream to `port` of the remote; `done` gets it once Establish. A question over
  // 25600 bytes fails Failed "question's length large than 25600" before anything is made.
  void connect(uint16_t port, Bytes question, const BuildTunnelParams& params, StreamCallback done);
  // AlreadyExists "port is listening" when the port has a listener.
  ZarvyResult<StreamListenerGuard> listen(uint16_t vport);
  void remove_acceptor(const StreamListener& listener);

  std::shared_ptr<StreamContainer> stream_of_id(IncreaseId id);
  std::shared_ptr<StreamContainer> stream_of_remote_sequence(const RemoteSequence& key);
  // Out of the tables; with `reserve`, kept among the lately removed streams.
  void remove_stream(const StreamContainer& stream, bool reserve);
  // A SYN no stream claims: a new accepting stream handed to the port's listener, the stream
  // already accepted for the same remote sequence, or null when nobody listens.
  std::shared_ptr<StreamContainer> try_accept(const TunnelGuard& container, uint16_t vport,
                                              TempSeq sequence, IncreaseId remote_id, Bytes question);
  // "StreamCount: n"
  std::string on_statistic() const;
  // The stack closes: every stream ends (an established one shut down both ways, then broken
  // with ErrorState "stack closed"; a connecting one cancelled with it), and from here connect
  // and listen fail ErrorState "stack closed" and no SYN is accepted.
  void close();

  ZarvyResult<OnPackageResult> on_session_data(const std::shared_ptr<TunnelContainer>& container,
                                               const protocol::SessionData& package);
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                                     const protocol::TcpSynConnection& package,
                                                     AcceptInterfacePtr interface);
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                                     const protocol::TcpSynConnection& package);
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>& container,
                                                     const protocol::TcpAckConnection& package,
                                                     AcceptInterfacePtr interface);
  // The TcpSynConnection or TcpAckConnection that opened an accepted connection.
  ZarvyResult<OnPackageResult> on_accepted_tcp_connection(const std::shared_ptr<TunnelContainer>& container,
                                                          const protocol::DynamicPackage& package,
                                                          AcceptInterfacePtr interface);

 private:
  // Lately removed streams: found until `ttl` has passed since the last lookup that found them.
  template <class K>
  class Reserving {
   public:
    explicit Reserving(Duration ttl) : ttl_(ttl) {}
    std::shared_ptr<StreamContainer> find(const K& key, vesk_base::SteadyTime now);
    void insert(const K& key, std::shared_ptr<StreamContainer> s, vesk_base::SteadyTime now);
    size_t size() const { return entries_.size(); }
    // Empties it, handing its streams to `out`, so they go outside the caller's lock.
    void take_all(std::vector<std::shared_ptr<StreamContainer>>& out) {
      for (auto& [k, e] : entries_) out.push_back(std::move(e.first));
      entries_.clear();
    }

   private:
    void expire(vesk_base::SteadyTime now);
    Duration ttl_;
    std::map<K, std::pair<std::shared_ptr<StreamContainer>, vesk_base::SteadyTime>> entries_;
  };

  std::shared_ptr<StreamStack> stack() const;
  vesk_base::SteadyTime now() const;
  // The stream a SYN names, or a new accepting one (null when nobody listens); NotFound when the
  // remote's tunnel container is gone.
  ZarvyResult<std::shared_ptr<StreamContainer>> find_or_accept(const std::shared_ptr<TunnelContainer>& container,
                                                               TempSeq sequence, uint16_t vport, IncreaseId remote_id,
                                                               const Bytes& question, const std::string& package_text);
  ZarvyError not_found(const std::shared_ptr<TunnelContainer>& container, const protocol::SessionData* package);

  const std::weak_ptr<StreamStack> stack_;
  const vesk_base::Clock& clock_;  // the stack's, also once it is gone
  std::string display_;
  mutable std::shared_mutex acceptor_mutex_;
  std::map<uint16_t, std::weak_ptr<StreamListener>> acceptor_;
  mutable std::shared_mutex entries_mutex_;
  std::map<IncreaseId, std::shared_ptr<StreamContainer>> id_entries_;
  std::map<RemoteSequence, std::shared_ptr<StreamContainer>> remote_entries_;
  std::mutex reserving_mutex_;
  Reserving<IncreaseId> reserving_id_;
  Reserving<RemoteSequence> reserving_remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace vesk_wuq
