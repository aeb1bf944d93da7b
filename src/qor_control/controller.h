// The bind controller: the one process-wide object through which the system asks whether this
// device is bound to its owner, and through which the bind service binds it.
//
// Users:
//  - the installer's bind console asks is_bind() once a second and prints fill_bind_info()
//    once it is true;
//  - the daemon's supervision leaves the services' wanted states unapplied while is_bind()
//    is false;
//  - the bind service (interface.h) sets the access information once and serves the routes
//    (http_server.h), which count checks, bind and drive restores through it.
//
//   Controller& c = qor_controller();              // QOR_CONTROLLER, made on first use
//   if (c.is_bind()) print(c.fill_bind_info().device_id);
//   c.bind_event().add_listener(std::make_unique<OnBound>());   // raised once per bind
//
// The first use of qor_controller() reads the identity folder {root}/etc/desc (created 0700
// when missing), gathers the device information (slow: a full system-information read) and,
// while unbound, starts the monitor that notices identity files written by another process
// within 5 seconds. Tests and embedders make their own with Controller::create.
//
// Locks: the bind state, the check counters and the external endpoint list each sit behind a
// checked lock; the only nesting is the counters' lock, then the access information's or the
// bind state's (taken only when either changed since the last check answer). One bind runs at
// a time: a second one while the first is in flight is refused with ErrorState.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_control/bind.h"
#include "qor_control/request.h"
#include "qor_control/restore.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/people.h"
#include "vesk_util/interface/http_server.h"

namespace qor_control {

// Another component's routes on the bind service's server. Nothing in this system adds one.
class ExternalServerEndPoint {
 public:
  virtual ~ExternalServerEndPoint() = default;
  virtual void register_server(vesk_util::RoutingServer& server) = 0;
};

struct ControllerOptions {
  // The identity folder; empty: {root}/etc/desc.
  std::filesystem::path desc_dir;
  // Empty: the product's manager, its work area in {root}/tmp/restore (vesk_backup).
  std::shared_ptr<vesk_backup::RemoteRestoreManager> restore_manager;
  // Empty: DeviceInfoGen::gen() with the machine's own sources.
  std::function<DeviceInfo()> device_info;
  std::chrono::steady_clock::duration monitor_interval = std::chrono::seconds(5);
  // Distinct callers the check counters keep; beyond it the least recently seen is dropped.
  size_t max_check_callers = 4096;
};

class ControllerImpl {
 public:
  explicit ControllerImpl(ControllerOptions options);

  // Counts one check from `caller` (the peer's address text).
  void on_check_request(std::string_view caller);
  // The check answer's parts, copied under the counters' lock (then the bind state's).
  CheckResponse check_response();
  // The compact JSON of check_response(), written straight from the counters and the parts
  // that change rarely (device, access and bind information, each kept as text).
  std::string check_answer_json();
  // One GET /check: counts it and gives the answer with this check in it, under one look at
  // the counters.
  std::string check(std::string_view caller);

  // The owner must have a non-empty qor_list and be the device's owner.
  ZarvyResult<void> verify_zone(const vesk_base::People& owner, const vesk_base::Device& device) const;
  // Whether one of the device description's signatures was made by the owner's key.
  bool verify_sign(const vesk_base::People& owner, const vesk_base::Device& device) const;
  // The whole bind; blocking (files, signature checks): run it off the executor.
  ZarvyResult<void> bind(const ActivateInfo& info);

  BindState& bind_state() { return bind_state_; }
  const DeviceInfo& device_info() const { return device_info_; }
  // Empty until the bind service sets it.
  std::optional<ControlInterfaceAccessInfo> access_info() const;
  std::optional<std::string> access_token() const;
  void init_access_info(ControlInterfaceAccessInfo info);
  RestoreController& restore_controller() { return restore_controller_; }
  std::vector<std::unique_ptr<ExternalServerEndPoint>> fetch_all_external_servers();
  void add_external_server(std::unique_ptr<ExternalServerEndPoint> ep);

  const std::filesystem::path& desc_file() const { return desc_file_; }
  const std::filesystem::path& sec_file() const { return sec_file_; }
  const std::filesystem::path& ext_info_file() const { return ext_info_file_; }
  const std::filesystem::path& zone_owner_file() const { return zone_owner_file_; }

  // The identity files a bind moved aside: (current name, moved-aside name).
  using MovedFiles = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
  // Moves device.desc, device.sec and ext_info aside with one time suffix; never fails.
  MovedFiles rename_current();

 private:
  ZarvyResult<void> bind_impl(const ActivateInfo& info);
  struct CountedCaller {
    CheckStatus status;
    // The caller's name as a JSON key with the opening of its record: written once.
    std::string json_head;
  };
  using CheckCallers = std::map<std::string, CountedCaller, std::less<>>;
  // The answer's part after the counters (device, access and bind information) and its
  // activation flag, written again only when the access information or the bind state has
  // changed since: the generations it was written at tell.
  struct CheckTail {
    uint64_t access_generation = ~uint64_t(0);
    uint64_t bind_generation = ~uint64_t(0);
    bool bound = false;
    std::string text;
  };
  // The counters and the answer's kept tail, under one lock.
  struct CheckState {
    CheckCallers callers;
    CheckTail tail;
  };
  static void count_check(CheckCallers& map, std::string_view caller, size_t max_callers);
  // Writes the check answer into `out` (emptied first) from the counters, whose lock the
  // caller holds.
  void write_check_answer(std::string& out, CheckState& state);
  void write_check_tail(CheckTail& tail);

  ControllerOptions options_;
  std::filesystem::path desc_file_, sec_file_, ext_info_file_, zone_owner_file_;
  vesk_debug::ReenterCheckedMutex<CheckState> check_status_{{}};
  // The last answer's size: the next one is built in one allocation.
  std::atomic<size_t> check_answer_size_{1024};
  RestoreController restore_controller_;
  DeviceInfo device_info_;
  std::string device_info_json_;
  mutable std::mutex access_mu_;
  std::optional<ControlInterfaceAccessInfo> access_info_;
  std::string access_info_json_;
  // Changed (under access_mu_) with access_info_json_.
  std::atomic<uint64_t> access_generation_{0};
  BindState bind_state_;
  vesk_debug::ReenterCheckedMutex<std::vector<std::unique_ptr<ExternalServerEndPoint>>> external_servers_{{}};
  std::atomic<bool> binding_{false};
};

// The shared handle; copies share one ControllerImpl.
class Controller {
 public:
  static Controller create(ControllerOptions options = {});

  bool is_bind() const { return impl_->bind_state().is_bind(); }
  BindInfo fill_bind_info() const { return impl_->bind_state().fill_bind_info(); }
  // The event raised each time the device becomes bound.
  BindEvent bind_event() const { return impl_->bind_state().bind_event(); }
  // Once per process; a second call ends the process.
  void init_access_info(ControlInterfaceAccessInfo info) { impl_->init_access_info(std::move(info)); }
  std::optional<ControlInterfaceAccessInfo> access_info() const { return impl_->access_info(); }
  // Takes the whole list, leaving it empty.
  std::vector<std::unique_ptr<ExternalServerEndPoint>> fetch_all_external_servers() {
    return impl_->fetch_all_external_servers();
  }
  // Blocking; see ControllerImpl::bind.
  ZarvyResult<void> bind(const ActivateInfo& info) { return impl_->bind(info); }

  ControllerImpl& impl() const { return *impl_; }

 private:
  explicit Controller(std::shared_ptr<ControllerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ControllerImpl> impl_;
};

// QOR_CONTROLLER: created on first use with the default options, kept until the process ends.
Controller& qor_controller();

}  // namespace qor_control
