/*
 * Answers checks and carries out binds for the bind service. The constructor settles the identity
 * folder and its paths first, because the bind state, its monitor and every later bind work on
 * them. A check is counted and answered under one hold of the counters' lock: live counters are
 * joined to a kept tail, which is rebuilt only when a generation number shows that it is out of
 * date. A bind first wins a flag, then runs its checks before touching a file, moves the old
 * identity aside, writes the new one and tells the bind state last. A write that fails on the way
 * puts the old files back.
 */
#include "qor_control/controller.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "qor_control/device_info.h"
#include "vesk_async_h1/http/decimal.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/time.h"
#include "vesk_base/codec/json_codec.h"
#include "vesk_base/crypto/verifier_util.h"
#include "vesk_base/objects/identity_file.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_control {

namespace fs = std::filesystem;
using vesk_base::Device;
using vesk_base::People;
using vesk_base::PrivateKey;
using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "qor_control::controller";

// Looks at the entry itself and does not follow links, so a dangling symlink counts as existing.
// An entry that cannot be examined counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

fs::path default_desc_dir() { return vesk_util::root_layout().desc_dir(); }

// The identity folder holds the device's private key: owner-only, whoever made it.
void prepare_desc_dir(const fs::path& dir) {
  // Failures are logged and not returned, so construction goes on without a usable folder.
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      VESK_LOG_ERROR(kTarget, "create dir error! dir={}, {}", dir.string(), ec.message());
      return;
    }
  }
  // Runs for a folder that was already there too, so one made earlier with a wider mode is
  // narrowed.
  if (::chmod(dir.c_str(), 0700) != 0) {
    VESK_LOG_ERROR(kTarget, "restrict dir mode error! dir={}, {}", dir.string(),
                   vesk_base::error_from_errno(errno).to_string());
  }
}

// Clears a flag when the bind that set it ends, however it ends.
// The root the identity folder lies in: the restore's work area and its bound.
fs::path controller_root(const ControllerOptions& o) {
  // Undoes the {root}/etc/desc layout by going two levels up: a desc_dir of r/etc/desc gives r. A
  // custom folder must therefore lie two levels below the root meant for restores.
  return o.desc_dir.empty() ? vesk_util::get_vesk_root_path() : o.desc_dir.parent_path().parent_path();
}

struct FlagGuard {
  std::atomic<bool>& flag;
  BindState& state;
  ~FlagGuard() {
    // The monitor is released before the flag. In the other order a new bind could win the flag
    // and set its own in-flight mark, which this line would then clear while that bind is writing.
    state.set_bind_in_flight(false);
    flag.store(false);
  }
};

}  // namespace

// restore_controller_ is built from options_, which works because options_ is declared first in
// the class. bind_state_ starts with empty paths as a placeholder, since the folder is worked out
// in the body.
ControllerImpl::ControllerImpl(ControllerOptions options)
    : options_(std::move(options)),
      restore_controller_(options_.restore_manager ? options_.restore_manager
                                                   : vesk_backup::new_remote_restore_manager(controller_root(options_)),
                          controller_root(options_)),
      bind_state_(fs::path(), fs::path(), fs::path()) {
  fs::path dir = options_.desc_dir.empty() ? default_desc_dir() : options_.desc_dir;
  prepare_desc_dir(dir);
  desc_file_ = dir / vesk_base::kDeviceDescFile;
  sec_file_ = dir / vesk_base::kDeviceSecFile;
  ext_info_file_ = dir / "ext_info";
  zone_owner_file_ = dir / vesk_base::kZoneOwnerDescFile;
  // Replaces the placeholder before anything is loaded and before the monitor starts, so both work
  // on the real paths.
  bind_state_ = BindState(desc_file_, sec_file_, ext_info_file_);
  (void)bind_state_.load();
  if (!bind_state_.is_bind()) bind_state_.start_monitor_bind(options_.monitor_interval);
  device_info_ = options_.device_info ? options_.device_info() : DeviceInfoGen::gen();
  device_info_json_ = vesk_base::json_compact_text(device_info_.to_json());
  // Until init_access_info() runs, answers carry a default-constructed record, the same one
  // check_response() falls back to.
  access_info_json_ = vesk_base::json_compact_text(ControlInterfaceAccessInfo{}.to_json());
}

namespace {

// The digits are written backwards from the end of the buffer, and the returned pointer marks the
// first one: 507 fills the last three bytes, so 3 characters are appended. 20 bytes hold the
// largest uint64_t, 18446744073709551615.
void append_number(std::string& out, uint64_t v) {
  char buf[20];
  char* begin = vesk_async_h1::decimal_digits(buf + sizeof buf, v);
  out.append(begin, size_t(buf + sizeof buf - begin));
}

// Both heads leave the check_status object open; the tail begins with the brace that closes it.
constexpr std::string_view kUnboundHead = R"({"activation":false,"check_status":{)";
constexpr std::string_view kBoundHead = R"({"activation":true,"check_status":{)";

}  // namespace

// The caller of this function must hold the counters' lock, as the map is searched and changed in
// place.
void ControllerImpl::count_check(CheckCallers& map, std::string_view caller, size_t max_callers) {
  uint64_t now = vesk_base::zarvy_time_now();
  auto it = map.find(caller);
  if (it != map.end()) {
    it->second.status.access_count += 1;
    it->second.status.last_access = now;
    return;
  }
  // Only a new caller can push one out. With a limit of 2, a seen at 10 and b at 20, a check from
  // c drops a. The empty test matters for a limit of 0: erasing the end iterator of an empty map
  // is undefined, so the map then keeps just the latest caller.
  if (map.size() >= max_callers && !map.empty()) {
    auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.status.last_access < b.second.status.last_access;
    });
    map.erase(oldest);
  }
  // The name is escaped once here, so later answers only append numbers after it. For the caller a
  // the head is "a":{"access_count": and the count follows directly.
  std::string head;
  append_json_string(head, caller);
  head += R"(:{"access_count":)";
  map.emplace(std::string(caller), CountedCaller{CheckStatus{1, now}, std::move(head)});
}

void ControllerImpl::on_check_request(std::string_view caller) {
  auto g = check_status_.lock().unwrap();
  count_check(g->callers, caller, options_.max_check_callers);
}

// The counters' lock is released once the map is copied, and the remaining parts are fetched after
// that, each under its own lock.
CheckResponse ControllerImpl::check_response() {
  CheckResponse r;
  r.activation = bind_state_.is_bind();
  {
    auto g = check_status_.lock().unwrap();
    for (const auto& [caller, counted] : g->callers) r.check_status.emplace(caller, counted.status);
  }
  r.device_info = device_info_;
  r.access_info = access_info().value_or(ControlInterfaceAccessInfo{});
  r.bind_info = bind_state_.fill_bind_info();
  return r;
}

void ControllerImpl::write_check_tail(CheckTail& tail) {
  tail.text.clear();
  tail.text += R"(},"device_info":)";
  tail.text += device_info_json_;
  tail.text += R"(,"access_info":)";
  {
    // The generation and the text are read under the mutex that init_access_info() holds while
    // changing both. Read apart, an old text could be stored with the new generation and would
    // then pass as current from then on.
    std::lock_guard g(access_mu_);
    tail.access_generation = access_generation_.load(std::memory_order_relaxed);
    tail.text += access_info_json_;
  }
  tail.text += R"(,"bind_info":)";
  // The bind information, the activation flag and the generation from one look at the state.
  tail.bound = bind_state_.append_bind_info_json(tail.text, tail.bind_generation);
  tail.text.push_back('}');
}

void ControllerImpl::write_check_answer(std::string& out, CheckState& state) {
  CheckTail& tail = state.tail;
  // A fresh tail holds all-ones generations while the access counter starts at 0, so the first
  // answer always writes it. A change that lands just after this test is picked up by the next
  // answer.
  if (tail.access_generation != access_generation_.load(std::memory_order_acquire) ||
      tail.bind_generation != bind_state_.generation()) {
    write_check_tail(tail);
  }
  out.clear();
  // The last size is only a hint, so relaxed order is enough; the 64 spare bytes leave room for
  // counts that gain digits.
  out.reserve(check_answer_size_.load(std::memory_order_relaxed) + 64);
  out += tail.bound ? kBoundHead : kUnboundHead;
  bool first = true;
  for (const auto& [caller, counted] : state.callers) {
    if (!first) out.push_back(',');
    first = false;
    // Each record comes out as "a":{"access_count":3,"last_access":17}, with the commas placed
    // between records only.
    out += counted.json_head;
    append_number(out, counted.status.access_count);
    out += R"(,"last_access":)";
    append_number(out, counted.status.last_access);
    out.push_back('}');
  }
  out += tail.text;
  check_answer_size_.store(out.size(), std::memory_order_relaxed);
}

std::string ControllerImpl::check_answer_json() {
  std::string out;
  auto g = check_status_.lock().unwrap();
  write_check_answer(out, *g);
  return out;
}

// Counting and writing share one hold of the lock, so no other check slips in between. Calling
// on_check_request() and check_answer_json() instead would take the lock twice and lose that. The
// reused storage is emptied by write_check_answer().
std::string ControllerImpl::check(std::string_view caller) {
  // The answer becomes a body: the storage of the last one serves again.
  std::string out = vesk_async_h1::Body::reusable_text();
  auto g = check_status_.lock().unwrap();
  count_check(g->callers, caller, options_.max_check_callers);
  write_check_answer(out, *g);
  return out;
}

// Gives nullopt both when no access information is set and when the information has no token.
std::optional<std::string> ControllerImpl::access_token() const {
  std::lock_guard g(access_mu_);
  return access_info_ ? access_info_->access_token : std::nullopt;
}

std::optional<ControlInterfaceAccessInfo> ControllerImpl::access_info() const {
  std::lock_guard g(access_mu_);
  return access_info_;
}

void ControllerImpl::init_access_info(ControlInterfaceAccessInfo info) {
  std::lock_guard g(access_mu_);
  if (access_info_) vesk_fatal("assertion failed: access info set twice");
  // The text is made before info is moved from. The generation is raised last, still under the
  // mutex, and makes the next check answer rebuild its tail.
  access_info_json_ = vesk_base::json_compact_text(info.to_json());
  access_info_ = std::move(info);
  access_generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::unique_ptr<ExternalServerEndPoint>> ControllerImpl::fetch_all_external_servers() {
  auto g = external_servers_.lock().unwrap();
  // Endpoints added after this call wait in the emptied list for the next fetch.
  return std::exchange(*g, {});
}

void ControllerImpl::add_external_server(std::unique_ptr<ExternalServerEndPoint> ep) {
  external_servers_.lock().unwrap()->push_back(std::move(ep));
}

ZarvyResult<void> ControllerImpl::verify_zone(const People& owner, const Device& device) const {
  auto owner_id = owner.desc.calculate_id();
  std::string owner_text = owner_id ? owner_id->to_string() : std::string();
  if (owner.qor_list().empty()) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::ErrorState,
                                   "device's owner's qor_list is empty! owner=" + owner_text);
  }
  // An owner whose id cannot be worked out, or a device that names no owner, never matches and
  // falls through to the refusal.
  if (owner_id && device.desc.owner && *device.desc.owner == *owner_id) return {};
  std::string dev_owner = device.desc.owner ? "Some(" + device.desc.owner->to_string() + ")" : "None";
  return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                 "device's owner is unmatch! owner=" + owner_text + ", device's owner=" + dev_owner);
}

// One signature that verifies against the owner's public key is enough; those that fail are passed
// over. A missing list and an empty one are both refused, with different log lines.
bool ControllerImpl::verify_sign(const People& owner, const Device& device) const {
  vesk_base::RsaCPUObjectVerifier verifier(owner.desc.public_key);
  const auto& signs = device.signs.desc_signs();
  if (!signs) {
    VESK_LOG_ERROR(kTarget, "device desc had now sign!");
    return false;
  }
  if (signs->empty()) {
    VESK_LOG_ERROR(kTarget, "device desc signs list is empty!");
    return false;
  }
  for (const auto& sign : *signs) {
    auto hash = device.desc.raw_hash_value();
    if (!hash) {
      VESK_LOG_ERROR(kTarget, "verify device sign error! sign={}, {}", sign.debug_string(), hash.error().to_string());
      continue;
    }
    if (verifier.verify(hash->as_slice(), sign)) return true;
  }
  auto dev_id = device.desc.calculate_id();
  auto owner_id = owner.desc.calculate_id();
  VESK_LOG_ERROR(kTarget, "device sign verify by people failed! device={}, people={}",
                 dev_id ? dev_id->to_string() : std::string("?"), owner_id ? owner_id->to_string() : std::string("?"));
  return false;
}

// The shared suffix keeps one set of files recognisable: at time 123, device.desc becomes
// device.desc.123 and device.sec becomes device.sec.123. zone_owner.desc is not moved.
ControllerImpl::MovedFiles ControllerImpl::rename_current() {
  MovedFiles moved;
  std::string now = std::to_string(vesk_base::zarvy_time_now());
  struct Item {
    const fs::path* path;
    std::string_view name;
    std::string_view what;
  };
  const Item items[] = {{&desc_file_, "device.desc", "desc"}, {&sec_file_, "device.sec", "sec"},
                        {&ext_info_file_, "ext_info", "ext_info"}};
  for (const auto& it : items) {
    if (!path_exists(*it.path)) continue;
    fs::path to = it.path->string() + "." + now;
    VESK_LOG_WARN(kTarget, "{} already exists, now will rename! {} => {}", it.name, it.path->string(), to.string());
    std::error_code ec;
    fs::rename(*it.path, to, ec);
    // A file that could not be moved stays out of the result, so a rollback does not try to rename
    // it back.
    if (ec) {
      VESK_LOG_ERROR(kTarget, "rename {} file error! {} => {}, err={}", it.what, it.path->string(), to.string(),
                     ec.message());
      continue;
    }
    moved.emplace_back(*it.path, to);
  }
  return moved;
}

ZarvyResult<void> ControllerImpl::bind(const ActivateInfo& info) {
  bool expected = false;
  // The loser returns before the guard exists, so it cannot clear the flag or the in-flight mark
  // of the bind that is running.
  if (!binding_.compare_exchange_strong(expected, true)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::ErrorState,
                                   "another bind is in progress, try again later!");
  }
  bind_state_.set_bind_in_flight(true);
  FlagGuard guard{binding_, bind_state_};
  return bind_impl(info);
}

ZarvyResult<void> ControllerImpl::bind_impl(const ActivateInfo& info) {
  // Tested while binding_ is held, so no other bind through this controller can complete between
  // this test and the writes below.
  if (bind_state_.is_bind())
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::AlreadyExists, "device already been binded!");

  vesk_base::Bytes scratch;
  auto owner_r = People::clone_from_hex(info.owner, scratch);
  if (!owner_r) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "decode people error! buf=" + info.owner + ", " + owner_r.error().to_string());
  }
  People owner(std::move(*owner_r));
  auto device_r = Device::clone_from_hex(info.desc, scratch);
  if (!device_r) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "decode device error! buf=" + info.desc + ", " + device_r.error().to_string());
  }
  Device device(std::move(*device_r));
  VESK_TRY(verify_zone(owner, device));

  vesk_base::Bytes key_bytes(info.sec.size() / 2, 0);
  auto hex = vesk_base::hex_decode_into(info.sec, key_bytes);
  // Unlike the two decode errors above, the message does not include the input text, because that
  // text is the private key.
  if (!hex)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "decode private_key error! " + hex.error().to_string());
  auto key_r = PrivateKey::raw_decode(key_bytes);
  // Wiped before the result is looked at, so the raw key bytes go on both paths. OPENSSL_cleanse
  // is used because a plain memset of a dying buffer may be optimised away.
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  if (!key_r)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "decode private_key error! " + key_r.error().to_string());
  PrivateKey key = std::move(key_r->first);
  // A key that cannot sign for the device would leave it with an unusable identity.
  if (!(key.public_key() == device.desc.public_key)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                   "device's private key unmatch device's public key!");
  }

  // verify_zone() only compared ids; this step ties the device description to the owner's key. It
  // is the last check, and files are touched only after it.
  if (!verify_sign(owner, device)) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidSignature, "verify device sign by owner failed!");
  }

  MovedFiles moved = rename_current();
  // Puts the moved-aside files back and removes what this bind wrote, so that a failed bind
  // leaves the device with its old identity whole.
  auto roll_back = [&](std::vector<fs::path> written) {
    std::error_code ec;
    // Removal matters when nothing was moved aside. If a first bind fails on device.sec, moved is
    // empty, and a device.desc left behind would have no older file to replace it.
    for (const auto& p : written) fs::remove(p, ec);
    for (const auto& [current, aside] : moved) {
      fs::rename(aside, current, ec);
      if (ec) {
        VESK_LOG_ERROR(kTarget, "restore moved file error! {} => {}, err={}", aside.string(), current.string(),
                       ec.message());
      }
    }
  };

  auto desc_bytes = device.encode_to_vec();
  // An encoding failure is turned into a failed write, so one branch below handles both.
  auto wrote_desc = desc_bytes ? vesk_base::write_file_atomic(desc_file_, *desc_bytes, 0644)
                               : ZarvyResult<void>(desc_bytes.error());
  if (!wrote_desc) {
    roll_back({});
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::IoError,
        "save device.desc to file error! file=" + desc_file_.string() + ", " + wrote_desc.error().to_string());
  }
  // The lambda catches the early returns of VESK_TRY in wrote_sec. Written directly in
  // bind_impl(), they would leave the function without running roll_back().
  ZarvyResult<void> wrote_sec = [&]() -> ZarvyResult<void> {
    VESK_TRY(size_t n, key.raw_measure());
    vesk_base::Bytes buf(n, 0);
    VESK_TRY(key.raw_encode(buf));
    auto r = vesk_base::write_file_atomic(sec_file_, buf, 0600);
    OPENSSL_cleanse(buf.data(), buf.size());
    return r;
  }();
  if (!wrote_sec) {
    roll_back({desc_file_});
    return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::IoError,
        "save device.sec to file error! file=" + sec_file_.string() + ", " + wrote_sec.error().to_string());
  }
  auto owner_bytes = owner.encode_to_vec();
  auto wrote_owner = owner_bytes ? vesk_base::write_file_atomic(zone_owner_file_, *owner_bytes, 0644)
                                 : ZarvyResult<void>(owner_bytes.error());
  // By now both device files are written, so both go on the rollback list.
  if (!wrote_owner) {
    roll_back({desc_file_, sec_file_});
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                   "save zone_owner.desc to file error! file=" + zone_owner_file_.string() + ", " +
                                       wrote_owner.error().to_string());
  }

  auto dev_id = device.desc_device_id();
  // A failure to work out the id leaves the text empty and does not fail the bind, as the files
  // are already in place.
  std::string id_text = dev_id ? dev_id->to_string() : std::string();
  VESK_LOG_INFO(kTarget, "bind device success! device={}", id_text);
  // Comes after all three writes, because it marks the device bound and raises the event;
  // listeners may then rely on the files being there.
  bind_state_.on_bind(info.owner, info.index, info.desc, id_text);
  return {};
}

Controller Controller::create(ControllerOptions options) {
  return Controller(std::make_shared<ControllerImpl>(std::move(options)));
}

Controller& qor_controller() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait while the constructor reads files and gathers the device information.
  static Controller controller = Controller::create();
  return controller;
}

}  // namespace qor_control
