#include "vesk_wuq/stream/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::manager";

ZarvyError stream_not_found() { return ZarvyError(ZarvyErrorCode::NotFound, "stream of id not found"); }

}  // namespace

std::string RemoteSequence::to_string() const {
  return fmt::format("{{id:{}, seq:{}}}", remote.to_string(), sequence.to_string());
}

// ---- the reserving caches -------------------------------------------------------------------

template <class K>
void StreamManager::Reserving<K>::expire(vesk_base::SteadyTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.second >= ttl_)
      it = entries_.erase(it);
    else
      ++it;
  }
}

template <class K>
std::shared_ptr<StreamContainer> StreamManager::Reserving<K>::find(const K& key, vesk_base::SteadyTime now) {
  expire(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.second = now;
  return it->second.first;
}

template <class K>
void StreamManager::Reserving<K>::insert(const K& key, std::shared_ptr<StreamContainer> s,
                                         vesk_base::SteadyTime now) {
  expire(now);
  entries_[key] = {std::move(s), now};
}

// ---- the manager ----------------------------------------------------------------------------

StreamManager::StreamManager(std::weak_ptr<StreamStack> stack)
    : stack_(std::move(stack)),
      clock_(vesk_base::clock_of(stack_.lock())),
      reserving_id_(Duration::zero()),
      reserving_remote_(Duration::zero()) {
  if (auto s = stack_.lock()) {
    display_ = fmt::format("StreamManager {{local:{}}}", s->local_id().to_string());
    reserving_id_ = Reserving<IncreaseId>(s->stream_config().reserving_timeout);
    reserving_remote_ = Reserving<RemoteSequence>(s->stream_config().reserving_timeout);
  }
}

std::string StreamManager::to_string() const { return display_; }

std::shared_ptr<StreamStack> StreamManager::stack() const {
  if (closed_.load()) return nullptr;
  return stack_.lock();
}

void StreamManager::close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<StreamContainer>> streams;
  {
    std::unique_lock lock(entries_mutex_);
    for (auto& [id, s] : id_entries_) streams.push_back(std::move(s));
    for (auto& [key, s] : remote_entries_) {
      if (std::find(streams.begin(), streams.end(), s) == streams.end()) streams.push_back(std::move(s));
    }
    id_entries_.clear();
    remote_entries_.clear();
  }
  // Lately removed streams are closed already: they only go.
  std::vector<std::shared_ptr<StreamContainer>> reserved;
  {
    std::lock_guard rlock(reserving_mutex_);
    reserving_id_.take_all(reserved);
    reserving_remote_.take_all(reserved);
  }
  reserved.clear();
  {
    std::unique_lock lock(acceptor_mutex_);
    acceptor_.clear();
  }
  const ZarvyError closed(ZarvyErrorCode::ErrorState, "stack closed");
  for (const auto& s : streams) {
    if (s->is_connecting()) {
      (void)s->cancel_connecting_with(closed);
      continue;
    }
    // The carrier's shutdown tells the remote; the break makes what still reads here fail.
    (void)s->shutdown(ShutdownHow::Both);
    s->break_with_error(closed, false, false);
  }
}

vesk_base::SteadyTime StreamManager::now() const {
  return clock_.now();
}

void StreamManager::connect(uint16_t port, Bytes question, const BuildTunnelParams& params, StreamCallback done) {
  if (question.size() > kMaxFirstPayload)
    return done(ZarvyError(ZarvyErrorCode::Failed, fmt::format("question's length large than {}", kMaxFirstPayload)));
  auto s = stack();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  IncreaseId id = s->generate_id();
  auto tunnel = s->create_container(params.remote);
  VESK_LOG_INFO(kTarget, "{} connect stream to {}:{} with params {}", to_string(), (*tunnel)->remote_id().to_string(), port,
                params.to_string());
  const TempSeq sequence = (*tunnel)->generate_sequence();
  auto stream = StreamContainer::create(stack_, tunnel, port, id, sequence);
  {
    std::unique_lock lock(entries_mutex_);
    id_entries_[id] = stream;
  }
  std::weak_ptr<StreamManager> weak = weak_from_this();
  stream->connect(std::move(question), params, [weak, stream, done = std::move(done)](ZarvyResult<void> r) {
    if (r) return done(stream);
    if (auto m = weak.lock()) m->remove_stream(*stream, true);
    done(std::move(r).error());
  });
}

ZarvyResult<StreamListenerGuard> StreamManager::listen(uint16_t vport) {
  if (closed_.load()) return ZarvyError(ZarvyErrorCode::ErrorState, "stack closed");
  std::unique_lock lock(acceptor_mutex_);
  auto it = acceptor_.find(vport);
  if (it != acceptor_.end() && it->second.lock()) {
    ZarvyError e(ZarvyErrorCode::AlreadyExists, "port is listening");
    VESK_LOG_ERROR(kTarget, "{} listen on {} failed for {}", to_string(), vport, e.to_string());
    return e;
  }
  uint64_t backlog = 100;
  if (auto s = stack()) backlog = s->stream_config().listener_backlog;
  auto listener = std::make_shared<StreamListener>(weak_from_this(), vport, backlog);
  acceptor_[vport] = listener;
  VESK_LOG_INFO(kTarget, "{} listen on {}", to_string(), vport);
  return StreamListenerGuard(std::move(listener));
}

void StreamManager::remove_acceptor(const StreamListener& listener) {
  std::unique_lock lock(acceptor_mutex_);
  auto it = acceptor_.find(listener.vport());
  if (it == acceptor_.end()) return;
  auto held = it->second.lock();
  // Only this listener's entry: a newer listener on the port stays.
  if (!held || held.get() == &listener) acceptor_.erase(it);
}

std::shared_ptr<StreamContainer> StreamManager::stream_of_id(IncreaseId id) {
  std::shared_lock lock(entries_mutex_);
  if (auto it = id_entries_.find(id); it != id_entries_.end()) return it->second;
  std::lock_guard rlock(reserving_mutex_);
  return reserving_id_.find(id, now());
}

std::shared_ptr<StreamContainer> StreamManager::stream_of_remote_sequence(const RemoteSequence& key) {
  std::shared_lock lock(entries_mutex_);
  if (auto it = remote_entries_.find(key); it != remote_entries_.end()) return it->second;
  std::lock_guard rlock(reserving_mutex_);
  return reserving_remote_.find(key, now());
}

void StreamManager::remove_stream(const StreamContainer& stream, bool reserve) {
  VESK_LOG_INFO(kTarget, "{} remove from stream manager", stream.to_string());
  std::shared_ptr<StreamContainer> by_id, by_remote;
  const RemoteSequence key{stream.remote(), stream.sequence()};
  {
    std::unique_lock lock(entries_mutex_);
    // A table entry under the same key may be another stream (a duplicate SYN's twin): only
    // this stream's own entries go.
    if (auto it = id_entries_.find(stream.local_id()); it != id_entries_.end() && it->second.get() == &stream) {
      by_id = std::move(it->second);
      id_entries_.erase(it);
    }
    if (auto it = remote_entries_.find(key); it != remote_entries_.end() && it->second.get() == &stream) {
      by_remote = std::move(it->second);
      remote_entries_.erase(it);
    }
  }
  if (!reserve) return;
  VESK_LOG_INFO(kTarget, "{} reserved closed in stream manager ", stream.to_string());
  std::lock_guard rlock(reserving_mutex_);
  auto t = now();
  if (by_id) reserving_id_.insert(stream.local_id(), by_id, t);
  if (by_remote) reserving_remote_.insert(key, by_remote, t);
}

std::shared_ptr<StreamContainer> StreamManager::try_accept(const TunnelGuard& container,
                                                           uint16_t vport, TempSeq sequence, IncreaseId remote_id,
                                                           Bytes question) {
  std::shared_lock alock(acceptor_mutex_);
  std::shared_ptr<StreamListener> listener;
  if (auto it = acceptor_.find(vport); it != acceptor_.end()) listener = it->second.lock();
  if (!listener) {
    VESK_LOG_DEBUG(kTarget, "{} is not listening {}", to_string(), vport);
    return nullptr;
  }
  auto s = stack();
  if (!s) return nullptr;
  IncreaseId id = s->generate_id();
  auto stream = StreamContainer::create(stack_, container, vport, id, sequence);
  stream->accept(remote_id);
  std::shared_ptr<StreamContainer> existing;
  {
    std::unique_lock lock(entries_mutex_);
    RemoteSequence key{(*container)->remote_id(), sequence};
    if (auto it = remote_entries_.find(key); it != remote_entries_.end()) {
      existing = it->second;
    } else {
      remote_entries_[key] = stream;
      id_entries_[id] = stream;
    }
  }
  if (existing) {
    (void)stream->cancel_connecting_with(ZarvyError(ZarvyErrorCode::AlreadyExists, "duplicate accepting stream"));
    return existing;
  }
  listener->push_stream(PreAcceptedStream{StreamGuard::from(stream), std::move(question)});
  return stream;
}

std::string StreamManager::on_statistic() const {
  std::shared_lock lock(entries_mutex_);
  return fmt::format("StreamCount: {}", id_entries_.size());
}

ZarvyError StreamManager::not_found(const std::shared_ptr<TunnelContainer>& container,
                                    const protocol::SessionData* package) {
  if (package && (package->flags & protocol::SessionData::kReset) == 0) {
    protocol::SessionData reset;
    reset.send_time = vesk_base::system_time_to_zarvy_time(clock_.system_now());
    reset.to_session_id = package->session_id;
    reset.session_id = IncreaseId(0);
    reset.flags = protocol::SessionData::kReset;
    (void)container->send_package(protocol::DynamicPackage(std::move(reset)), false);
  }
  return stream_not_found();
}

ZarvyResult<std::shared_ptr<StreamContainer>> StreamManager::find_or_accept(
    const std::shared_ptr<TunnelContainer>& container, TempSeq sequence, uint16_t vport, IncreaseId remote_id,
    const Bytes& question, const std::string& package_text) {
  if (auto stream = stream_of_remote_sequence({container->remote_id(), sequence})) return stream;
  auto s = stack();
  TunnelGuard handle = s ? s->container_of(container->remote_id()) : nullptr;
  if (!handle) {
    VESK_LOG_ERROR(kTarget, "{} tunnel released, pkg={}, tunnel={}", to_string(), package_text,
                   container->to_string());
    return stream_not_found();
  }
  return try_accept(handle, vport, sequence, remote_id, question);
}

ZarvyResult<OnPackageResult> StreamManager::on_session_data(const std::shared_ptr<TunnelContainer>& container,
                                                            const protocol::SessionData& package) {
  std::shared_ptr<StreamContainer> stream;
  const bool ack = (package.flags & protocol::SessionData::kAck) != 0;
  if (package.syn_info && !ack) {
    VESK_LOG_DEBUG(kTarget, "{} on {} from {}", to_string(), package.to_string(), container->remote_id().to_string());
    VESK_TRY(stream, find_or_accept(container, package.syn_info->sequence, package.syn_info->to_vport,
                                    package.session_id, package.payload, package.to_string()));
  } else if (package.syn_info) {
    VESK_LOG_DEBUG(kTarget, "{} on {} from {}", to_string(), package.to_string(), container->remote_id().to_string());
    // A SYN-ACK without the id of our stream cannot be routed.
    if (package.to_session_id) stream = stream_of_id(*package.to_session_id);
  } else {
    stream = stream_of_id(package.session_id);
  }
  if (!stream) {
    VESK_LOG_DEBUG(kTarget, "{} ingore {} for no valid stream", to_string(), package.to_string());
    return not_found(container, &package);
  }
  return stream->on_session_data(package);
}

ZarvyResult<OnPackageResult> StreamManager::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                                                  const protocol::TcpSynConnection& package,
                                                                  AcceptInterfacePtr interface) {
  VESK_TRY(auto stream, find_or_accept(container, package.sequence, package.to_vport, package.from_session_id,
                                       package.payload, package.to_string()));
  if (!stream) return stream_not_found();
  return stream->on_tcp_syn_connection(package, std::move(interface));
}

ZarvyResult<OnPackageResult> StreamManager::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& container,
                                                                  const protocol::TcpSynConnection& package) {
  if (!package.reverse_endpoint)
    return ZarvyError(ZarvyErrorCode::InvalidInput, "tcp syn connection should has reverse endpoints");
  VESK_TRY(auto stream, find_or_accept(container, package.sequence, package.to_vport, package.from_session_id,
                                       package.payload, package.to_string()));
  if (!stream) return stream_not_found();
  return stream->on_tcp_syn_connection(package);
}

ZarvyResult<OnPackageResult> StreamManager::on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>&,
                                                                  const protocol::TcpAckConnection& package,
                                                                  AcceptInterfacePtr interface) {
  auto stream = stream_of_id(package.to_session_id);
  if (!stream) return stream_not_found();
  return stream->on_tcp_ack_connection(package, std::move(interface));
}

ZarvyResult<OnPackageResult> StreamManager::on_accepted_tcp_connection(
    const std::shared_ptr<TunnelContainer>& container, const protocol::DynamicPackage& package,
    AcceptInterfacePtr interface) {
  if (auto* syn = package.get_if<protocol::TcpSynConnection>())
    return on_tcp_syn_connection(container, *syn, std::move(interface));
  if (auto* ack = package.get_if<protocol::TcpAckConnection>())
    return on_tcp_ack_connection(container, *ack, std::move(interface));
  return ZarvyError(ZarvyErrorCode::InvalidInput, "not a stream package");
}

}  // namespace vesk_wuq
