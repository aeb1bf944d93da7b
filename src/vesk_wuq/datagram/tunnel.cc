/*
 * Carries datagrams between one vport's users and the route. send_to builds a package and sends it
 * whole or cuts it into pieces sharing one sequence. Incoming packages enter at on_package, where
 * fragments wait in the store until their set is complete; whole datagrams go on to on_datagram,
 * which queues them and wakes the reader. The store and the queue have separate mutexes that are
 * not held together, and the waker runs under neither.
 */
#include "vesk_wuq/datagram/tunnel.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::datagram::tunnel";
}  // namespace

// fragments_ keeps a string_view of display_, so display_ must stay declared before it in the
// class.
DatagramTunnel::DatagramTunnel(uint16_t vport, size_t capacity, const DatagramConfig& config,
                               DatagramRoute& route, const vesk_base::Clock& clock)
    : vport_(vport),
      display_(fmt::format("DatagramTunnel{{vport:{}}}", vport)),
      route_(route),
      clock_(clock),
      capacity_(capacity),
      fragments_(display_, config.fragment_max_bytes, config.fragment_expire_micros) {}

uint64_t DatagramTunnel::now_micros() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

TempSeq DatagramTunnel::next_sequence() {
  TempSeq s = sequence_.generate();
  // Zero in the options asks for a new sequence, so it must not be handed out as a real one.
  if (s.value == 0) s = sequence_.generate();
  return s;
}

// Writes back into `options`: a zero sequence becomes the drawn one and a present send_time
// becomes the current time. Absent fields stay absent, so the caller chooses which ones travel.
protocol::Datagram DatagramTunnel::build_datagram(ByteSpan data, DatagramOptions& options,
                                                  uint16_t vport,
                                                  std::optional<std::pair<uint8_t, uint8_t>> piece) {
  protocol::Datagram p;
  p.to_vport = vport;
  p.from_vport = vport_;
  if (options.sequence) {
    if (options.sequence->value == 0) options.sequence = next_sequence();
    p.sequence = options.sequence;
  }
  if (options.send_time) {
    options.send_time = now_micros();
    p.send_time = options.send_time;
  }
  p.create_time = options.create_time;
  p.author_id = options.device_id;
  p.piece = piece;
  p.data.assign(data.begin(), data.end());
  return p;
}

ZarvyResult<void> DatagramTunnel::send_to(ByteSpan data, DatagramOptions& options,
                                          const DeviceId& remote, uint16_t vport) {
  protocol::Datagram whole = build_datagram(data, options, vport, std::nullopt);
  VESK_LOG_TRACE(kTarget, "{} try send {} to {}:{}", display_, whole.to_string(), remote.to_string(), vport);
  if (estimated_size(whole, options.plaintext) <= kDatagramMaxPackage) {
    return route_.send_datagram(whole, remote, options.plaintext);
  }
  if (!options.sequence) {
    // Fragments are matched by sequence, so one is needed now. It is copied into `whole` because
    // the piece size below must allow for its 4 bytes.
    options.sequence = next_sequence();
    whole.sequence = options.sequence;
  }
  const size_t w = fragment_payload_size(whole, options.plaintext);
  // Rounds up: 3000 bytes at w = 1426 need 3 pieces. Data that failed the size test above is
  // longer than w, so the count is at least 2.
  const size_t count = (data.size() + w - 1) / w;
  // The count is one byte: cutting the tail off would deliver a shorter datagram as whole.
  if (count > kDatagramMaxFragments) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("datagram of {} bytes needs {} fragments, at most 255", data.size(), count));
  }
  // Every fragment carries the options' sequence and send time as they now stand.
  DatagramOptions fixed = options;
  // Keeps build_datagram from reading the clock again for each piece; all pieces get the one time
  // taken for `whole`.
  fixed.send_time.reset();
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = i * w;
    const size_t len = std::min(w, data.size() - begin);
    protocol::Datagram f = build_datagram(data.subspan(begin, len), fixed, vport,
                                          std::pair<uint8_t, uint8_t>(static_cast<uint8_t>(i),
                                                                      static_cast<uint8_t>(count)));
    f.send_time = options.send_time;
    (void)route_.send_datagram(f, remote, options.plaintext);
  }
  // Results of the single sends are not passed on: success here means that every piece was handed
  // to the route.
  return {};
}

void DatagramTunnel::on_datagram(const protocol::Datagram& package, const DeviceId& remote,
                                 bool plaintext) {
  // Filled by position, so the order must follow the fields of DatagramOptions; create_time and
  // send_time share a type and would swap unnoticed.
  Datagram d{DatagramOptions{package.create_time, package.send_time, package.sequence,
                             package.author_id, plaintext},
             package.data, DatagramSource{remote, package.from_vport}};
  std::optional<Waker> waker;
  {
    std::lock_guard lock(recv_mu_);
    // The capacity test also guards pop_front, which is undefined on an empty deque: with capacity
    // 0 the size comparison holds at once.
    if (capacity_ > 0 && queue_.size() >= capacity_) queue_.pop_front();
    if (capacity_ > 0) queue_.push_back(std::move(d));
    // Taking the waker out makes it fire once per registration.
    waker.swap(waker_);
  }
  // Called after the unlock, since a waker that calls recv_v would otherwise lock recv_mu_ twice.
  // It may be empty, as recv_v can be given nullptr.
  if (waker && *waker) (*waker)();
}

OnPackageResult DatagramTunnel::on_package(const protocol::Datagram& package,
                                           const DeviceId& remote, bool plaintext) {
  VESK_LOG_TRACE(kTarget, "{} recv {} from {}", display_, package.to_string(), remote.to_string());
  if (!package.piece) {
    on_datagram(package, remote, plaintext);
    return OnPackageResult::Handled;
  }
  // Without a sequence a fragment cannot be tied to a set, so it is dropped.
  if (!package.sequence) return OnPackageResult::Handled;
  std::optional<protocol::Datagram> whole;
  {
    std::lock_guard lock(frag_mu_);
    whole = fragments_.add(remote, package, now_micros());
  }
  if (whole) on_datagram(*whole, remote, plaintext);
  return OnPackageResult::Handled;
}

std::optional<std::vector<Datagram>> DatagramTunnel::recv_v(Waker waker) {
  std::lock_guard lock(recv_mu_);
  if (queue_.empty()) {
    // Stored under the same lock as the empty check, so a datagram arriving in between cannot go
    // unannounced. When data is waiting, the waker passed in is not kept.
    waker_ = std::move(waker);
    return std::nullopt;
  }
  std::vector<Datagram> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void DatagramTunnel::expired_clear() {
  // Fragments can arrive on another thread while the timer runs; the lock keeps add from touching
  // a set as it is erased.
  std::lock_guard lock(frag_mu_);
  (void)fragments_.expired_clear(now_micros());
}

uint64_t DatagramTunnel::fragment_bytes() const {
  std::lock_guard lock(frag_mu_);
  return fragments_.total_bytes();
}

}  // namespace vesk_wuq
