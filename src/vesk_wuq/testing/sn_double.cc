/*
 * Plays an SN for tests over real UDP interfaces and, after listen_tcp, over TCP. Pings and calls
 * teach it devices and the addresses they were seen at; a call is answered to its caller and
 * passed on to the callee as an SnCalled. Both transports share answer_call and differ in how the
 * caller's answer leaves: on_call can hold or delay it, serve_tcp can replace it. The settings,
 * the log and the learned devices are guarded by mu_, which is released before anything is sent,
 * since send_later takes it again.
 */
#include "vesk_wuq/testing/sn_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/testing/weak_boxes.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq::testing {

namespace {
constexpr const char* kTarget = "vesk_wuq::testing::sn_double";
using protocol::PackageBox;
using protocol::PackageCmdCode;
}  // namespace

// The order matters: the interfaces are bound first so that the device can list their real ports,
// the device is signed once its endpoints and time are final, and the keystore is built from the
// signed device. The interfaces start last, when the entry that receives their boxes exists.
ZarvyResult<std::shared_ptr<SnDouble>> SnDouble::open(TestDevice identity, const std::vector<vesk_base::Endpoint>& listen,
                                                      StackConfig config) {
  std::shared_ptr<SnDouble> s(new SnDouble());
  s->identity_ = std::move(identity);
  for (const auto& ep : listen) {
    VESK_TRY(auto iface, udp::Interface::bind(ep, std::nullopt, std::nullopt, config.interface.udp));
    s->interfaces_.push_back(std::move(iface));
  }
  s->device_ = s->identity_.device;
  if (!s->device_.mut_connect_info()) return ZarvyError(ZarvyErrorCode::InvalidParam, "sn device without body");
  s->device_.mut_connect_info()->endpoints = s->endpoints();
  s->device_.body->update_time = vesk_base::zarvy_time_now();
  VESK_TRY(vesk_base::sign_and_set_named_object(*s->identity_.signer, s->device_,
                                                vesk_base::SignatureSource::ref_index(0)));
  s->keystore_ = std::make_unique<Keystore>(s->identity_.key, s->device_, s->identity_.signer, config.keystore);
  std::shared_ptr<udp::OnUdpPackageBox> self = s;
  s->entry_ = std::make_shared<StackPackageEntry>(*s->keystore_, s->identity_.id,
                                                  PackageEntryHandlers{nullptr, nullptr, weak_boxes(self), nullptr},
                                                  [](std::function<void()> f) { f(); });
  for (const auto& iface : s->interfaces_) iface->start(s->entry_);
  return s;
}

// The interfaces stop first, so no UDP callback adds another delayed send while the existing ones
// are joined. The joins happen outside mu_ and can last as long as the delay those sends were
// given.
SnDouble::~SnDouble() {
  for (const auto& iface : interfaces_) iface->stop();
  std::vector<std::thread> later;
  {
    std::lock_guard lock(mu_);
    later.swap(later_);
  }
  for (auto& t : later) t.join();
  if (tcp_fd_ >= 0) {
    ::shutdown(tcp_fd_, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends the thread. The descriptor is closed
    // only after the join, so its number cannot be reused while accept still works on it.
    if (tcp_thread_.joinable()) tcp_thread_.join();
    ::close(tcp_fd_);
  }
}

std::vector<vesk_base::Endpoint> SnDouble::endpoints() const {
  std::vector<vesk_base::Endpoint> eps;
  for (const auto& iface : interfaces_) {
    vesk_base::Endpoint ep = iface->local();
    // The configured port may be 0; the bound one is what others can reach.
    ep.mut_addr().set_port(iface->bound_port());
    eps.push_back(ep);
  }
  return eps;
}

// Makes a device known as a callee without a ping. A device without an id is ignored, and a second
// one with the same id replaces the first.
void SnDouble::add_device(const Device& device) {
  auto id = device.desc_device_id();
  if (!id) return;
  std::lock_guard lock(mu_);
  devices_.insert_or_assign(*id, device);
}

// Sets the count rather than adding to it. After set_drop_calls(2) the next two calls are logged
// but get no answer and do not reach the callee; the third is handled normally.
void SnDouble::set_drop_calls(int n) {
  std::lock_guard lock(mu_);
  drop_calls_ = n;
}

void SnDouble::set_drop_pings(int n) {
  std::lock_guard lock(mu_);
  drop_pings_ = n;
}

// Applies to boxes passed to send_later from now on, SnCalled included; sends already waiting keep
// their old delay.
void SnDouble::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void SnDouble::set_refuse(std::optional<ZarvyErrorCode> code) {
  std::lock_guard lock(mu_);
  refuse_ = code;
}

std::chrono::steady_clock::time_point SnDouble::last_answer_at() const {
  std::lock_guard lock(mu_);
  return last_answer_at_;
}

std::vector<SnDouble::Logged> SnDouble::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Dropped pings and calls count too, because they are logged before the drop is decided.
size_t SnDouble::count(PackageCmdCode cmd) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : log_) n += l.cmd == cmd ? 1 : 0;
  return n;
}

// One box may carry several packages, and each is handled in turn. The lock is taken only in the
// last branch, since on_ping and on_call lock the non-recursive mu_ themselves.
ZarvyResult<void> SnDouble::on_udp_package_box(const udp::UdpPackageBox& box) {
  for (const auto& p : box.box.packages) {
    if (const auto* ping = p.get_if<protocol::SnPing>()) {
      on_ping(box, *ping);
    } else if (const auto* call = p.get_if<protocol::SnCall>()) {
      on_call(box, *call);
    } else if (const auto* resp = p.get_if<protocol::SnCalledResp>()) {
      std::lock_guard lock(mu_);
      log_.push_back(Logged{PackageCmdCode::SnCalledResp, box.from, resp->seq, box.box.remote});
    }
  }
  return {};
}

// Without a delay the box goes out on the calling thread. Otherwise it gets a thread of its own,
// kept in later_ for the destructor to join; two delayed boxes may leave in either order.
void SnDouble::send_later(std::shared_ptr<udp::UdpPacketWriter> iface, PackageBox box, vesk_base::Endpoint to) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  if (delay.count() == 0) {
    {
      std::lock_guard lock(mu_);
      last_answer_at_ = std::chrono::steady_clock::now();
    }
    auto sent = iface->send_box_to(protocol::PackageBoxEncodeContext{}, box, to);
    if (!sent) VESK_LOG_WARN(kTarget, "send to {} failed: {}", to.to_string(), sent.error().to_string());
    return;
  }
  // Everything is captured by value, so the thread touches no member while it sleeps and sends.
  std::thread later([iface = std::move(iface), box = std::move(box), to, delay] {
    std::this_thread::sleep_for(delay);
    (void)iface->send_box_to(protocol::PackageBoxEncodeContext{}, box, to);
  });
  std::lock_guard lock(mu_);
  later_.push_back(std::move(later));
}

void SnDouble::on_ping(const udp::UdpPackageBox& box, const protocol::SnPing& ping) {
  {
    std::lock_guard lock(mu_);
    log_.push_back(Logged{PackageCmdCode::SnPing, box.from, ping.seq, box.box.remote});
    // Recorded before the drop check, so even a dropped ping updates where answer_call will look
    // for this device.
    seen_at_.insert_or_assign(box.box.remote, std::pair{box.interface, box.from});
    if (ping.peer_info) devices_.insert_or_assign(box.box.remote, *ping.peer_info);
    if (drop_pings_ > 0) {
      --drop_pings_;
      return;
    }
  }
  // box.from tells the pinger the address its ping was seen to come from. The answer reuses the
  // key of the request, so it needs no Exchange.
  protocol::SnPingResp resp{ping.seq, identity_.id, 0, std::nullopt, {box.from}, std::nullopt};
  PackageBox answer(box.box.remote, box.box.key);
  answer.push(std::move(resp));
  send_later(box.interface, std::move(answer), box.from);
}

// Builds the box that tells the callee of a call. The result is empty when the callee has no id,
// the call carries no peer_info, or no key or signature can be made; the caller still gets its
// answer then.
std::optional<PackageBox> SnDouble::called_box(const Device& callee, const protocol::SnCall& call) {
  auto callee_id = callee.desc_device_id();
  if (!callee_id || !call.peer_info) return std::nullopt;
  auto key = keystore_->create_key(callee, true);
  if (!key) return std::nullopt;
  protocol::SnCalled called{call.seq,
                            identity_.id,
                            call.to_peer_id,
                            call.reverse_endpoint_array.value_or(std::vector<vesk_base::Endpoint>{}),
                            call.active_pn_list.value_or(std::vector<DeviceId>{}),
                            *call.peer_info,
                            call.seq,
                            call.send_time,
                            call.payload};
  {
    std::lock_guard lock(mu_);
    // Kept even when answer_call finds no address to send the box to.
    last_called_ = called;
  }
  PackageBox box(*callee_id, key->key);
  // The callee cannot know an unconfirmed key yet, so the Exchange must precede the SnCalled.
  if (key->encrypted.is_unconfirmed()) {
    protocol::Exchange ex{call.seq, *callee_id, vesk_base::zarvy_time_now(), std::nullopt, device_, key->key.mix_key, key->encrypted.bytes};
    if (!ex.sign(*identity_.signer)) return std::nullopt;
    box.push(std::move(ex));
  }
  box.push(std::move(called));
  return box;
}

// Logs the call, decides the answer and notifies the callee. An empty result means the call is
// dropped, so the caller must send nothing. The parameter from is used for the log alone.
std::optional<protocol::SnCallResp> SnDouble::answer_call(const DeviceId& caller, const vesk_base::Endpoint& from,
                                                          const protocol::SnCall& call) {
  std::optional<Device> callee;
  std::optional<std::pair<std::shared_ptr<udp::UdpPacketWriter>, vesk_base::Endpoint>> callee_at;
  std::optional<ZarvyErrorCode> refuse;
  {
    // What is needed is copied out under the lock, because a later ping or call may replace these
    // entries while the rest runs unlocked.
    std::lock_guard lock(mu_);
    log_.push_back(Logged{PackageCmdCode::SnCall, from, call.seq, caller});
    if (call.peer_info) devices_.insert_or_assign(caller, *call.peer_info);
    if (drop_calls_ > 0) {
      --drop_calls_;
      return std::nullopt;
    }
    refuse = refuse_;
    if (auto it = devices_.find(call.to_peer_id); it != devices_.end()) callee = it->second;
    if (auto it = seen_at_.find(call.to_peer_id); it != seen_at_.end()) callee_at = it->second;
  }
  protocol::SnCallResp resp{call.seq, identity_.id, std::nullopt, 0};
  if (refuse) {
    // The result field takes one byte, so only the low eight bits of the code are sent: 258 would
    // arrive as 2.
    resp.result = static_cast<uint8_t>(refuse->into_u16());
  } else if (callee) {
    resp.to_peer_info = callee;
  } else {
    resp.result = static_cast<uint8_t>(ZarvyErrorCode(ZarvyErrorCode::NotFound).into_u16());
  }
  if (refuse || !callee) return resp;

  // The callee hears of the call where it pinged from, else at its published endpoints.
  std::vector<std::pair<std::shared_ptr<udp::UdpPacketWriter>, vesk_base::Endpoint>> targets;
  if (callee_at) {
    targets.push_back(*callee_at);
  } else if (callee->connect_info()) {
    for (const auto& ep : callee->connect_info()->endpoints) {
      if (!ep.is_udp()) continue;
      for (const auto& iface : interfaces_) {
        // The first interface of the same IP version serves the endpoint and the break ends the
        // search: two version-4 interfaces and one version-4 endpoint give one target, not two.
        if (iface->local().is_same_ip_version(ep)) {
          targets.emplace_back(iface, ep);
          break;
        }
      }
    }
  }
  // The box is built once and copied for each target, so all of them receive the same sequence and
  // key.
  if (auto called = called_box(*callee, call)) {
    for (auto& [iface, ep] : targets) send_later(iface, *called, ep);
  }
  return resp;
}

void SnDouble::on_call(const udp::UdpPackageBox& box, const protocol::SnCall& call) {
  // By the time this returns the callee's SnCalled has been handed to send_later, so holding the
  // answer below delays the caller alone.
  auto resp = answer_call(box.box.remote, box.from, call);
  if (!resp) return;
  PackageBox answer(box.box.remote, box.box.key);
  answer.push(std::move(*resp));
  {
    std::lock_guard lock(mu_);
    // The flag is tested and the answer stored under one lock; otherwise a release in between
    // would leave the answer in the list unsent.
    if (hold_call_answers_) {
      held_answers_.push_back(HeldAnswer{box.interface, std::move(answer), box.from});
      return;
    }
  }
  send_later(box.interface, std::move(answer), box.from);
}

void SnDouble::hold_call_answers() {
  std::lock_guard lock(mu_);
  hold_call_answers_ = true;
}

// Later calls are answered directly again. The held answers are swapped out first because
// send_later locks mu_, and they get the delay in force now.
void SnDouble::release_call_answers() {
  std::vector<HeldAnswer> held;
  {
    std::lock_guard lock(mu_);
    hold_call_answers_ = false;
    held.swap(held_answers_);
  }
  for (auto& h : held) send_later(std::move(h.iface), std::move(h.box), h.to);
}

std::optional<protocol::SnCalled> SnDouble::last_called() const {
  std::lock_guard lock(mu_);
  return last_called_;
}

void SnDouble::set_tcp_answer(TcpAnswer a) {
  std::lock_guard lock(mu_);
  tcp_answer_ = a;
}

// Accepts version-4 connections in the background and returns the endpoint with its real port. The
// double must already be owned by a shared_ptr, or the weak reference taken here would be empty.
ZarvyResult<vesk_base::Endpoint> SnDouble::listen_tcp(const vesk_base::Endpoint& local) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vesk_base::error_from_errno(errno, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(local.addr().port());
  auto octets = local.addr().ip().to_string();
  ::inet_pton(AF_INET, octets.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return vesk_base::error_from_errno(e, "bind tcp");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  tcp_fd_ = fd;
  std::weak_ptr<SnDouble> weak = weak_from_this();
  tcp_thread_ = std::thread([this, fd, weak] {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two concern a single attempt. Other errors, including the one the destructor's
        // shutdown causes, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The detached thread holds a strong reference while it serves, so the double outlives the
      // work. If the double is already gone, the connection is closed unanswered. Closing here
      // covers every return path of serve_tcp.
      std::thread([weak, c] {
        if (auto self = weak.lock()) self->serve_tcp(c);
        ::close(c);
        vesk_base::release_crypto_thread_state();
      }).detach();
    }
  });
  return vesk_base::Endpoint(vesk_base::Protocol::Tcp, local.addr().ip(), ntohs(sa.sin_port));
}

namespace {
// A stream may deliver a box in pieces, so it reads on until n bytes are in; false on an error or
// an early end.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

// Serves one request per connection. A box that is too long, incomplete or undecodable, or has no
// SnCall, ends it without an answer.
void SnDouble::serve_tcp(int fd) {
  uint8_t head[2];
  if (!read_exact(fd, head, 2)) return;
  // The length comes high byte first: 0x01 0x2C is 256 + 44 = 300 bytes.
  size_t l = (size_t{head[0]} << 8) | head[1];
  if (l > interface::tcp::kMaxBoxLen) return;
  Bytes body(l);
  if (!read_exact(fd, body.data(), l)) return;
  Bytes work(l + 64);
  protocol::PackageBoxDecodeContext ctx{*keystore_, false, work};
  auto box = protocol::decode_udp_box(body, ctx);
  if (!box) return;
  if (box->has_exchange()) {
    const auto& ex = box->packages.front().as<protocol::Exchange>();
    auto from = ex.from_device_desc.desc_device_id();
    // The key is stored only if the Exchange verifies and the device it describes is the remote
    // the box names.
    if (!ex.verify(identity_.id) || !from || *from != box->remote) return;
    keystore_->add_key(box->key, box->remote);
  }
  const protocol::SnCall* call = nullptr;
  for (const auto& p : box->packages) {
    if ((call = p.get_if<protocol::SnCall>())) break;
  }
  if (!call) return;
  TcpAnswer mode;
  {
    std::lock_guard lock(mu_);
    mode = tcp_answer_;
  }
  // This runs in every mode, so the call is logged and the callee notified even when the caller
  // gets silence or a wrong answer. The log entry carries an empty endpoint.
  auto resp = answer_call(box->remote, vesk_base::Endpoint(), *call);
  if (!resp || mode == TcpAnswer::Silent) {
    uint8_t sink[256];
    // Reading until the client closes keeps the connection open, so the client meets silence and
    // not an end of stream.
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    return;
  }
  Bytes out(interface::tcp::kFrameHeaderLen + interface::tcp::kMaxBoxLen);
  size_t n = 0;
  if (mode == TcpAnswer::RawData) {
    auto h = interface::tcp::raw_frame_header(3);
    out[0] = static_cast<uint8_t>(*h >> 8);
    out[1] = static_cast<uint8_t>(*h);
    out[2] = out[3] = out[4] = 0xEE;
    // Two header bytes and three of payload.
    n = 5;
  } else {
    PackageBox answer(box->remote, box->key);
    // This mode and the next send a well-formed box under the right key that lacks the SnCallResp.
    if (mode == TcpAnswer::ExchangeOnly) {
      protocol::Exchange ex{call->seq, box->remote, 0, std::nullopt, device_, box->key.mix_key, {}};
      (void)ex.sign(*identity_.signer);
      answer.push(std::move(ex));
    } else if (mode == TcpAnswer::WrongKind) {
      answer.push(protocol::SnCalledResp{call->seq, identity_.id, 0});
    } else {
      answer.push(std::move(*resp));
    }
    auto rest = interface::tcp::encode_tcp_box(answer, out, interface::tcp::TcpBoxEncodeContext::later());
    if (!rest) return;
    // The encoder returns the unused tail of out: with a buffer of 1000 bytes and 880 left, 120
    // are written.
    n = out.size() - rest->size();
  }
  (void)!::write(fd, out.data(), n);
  // Wait for the client to close: the answer is read before the connection goes.
  uint8_t sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace vesk_wuq::testing
