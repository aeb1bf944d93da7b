#include "qor_control/testing/bind_service.h"

#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace qor_control::testing {

using vesk_base::IpAddr;
using vesk_base::SocketAddr;

BindServiceFixture::BindServiceFixture(const std::filesystem::path& root, BindServiceOptions options) : root_(root) {
  restore_ = std::make_shared<vesk_backup::testing::FakeRemoteRestoreManager>(options.abort_wait);
  ControllerOptions co;
  co.desc_dir = desc_dir();
  co.restore_manager = restore_;
  co.device_info = [] {
    DeviceInfo d;
    d.mac_address = "02:00:00:00:00:01";
    d.private_ip_address = {"127.0.0.2"};
    return d;
  };
  co.monitor_interval = std::chrono::milliseconds(100);
  controller_.emplace(Controller::create(std::move(co)));

  ControlInterfaceParam p;
  p.mode = 2;
  p.require_access_token = options.require_access_token;
  p.token_dir = root_ / "data" / "qor-control";
  p.max_connections = options.max_connections;
  p.out = &out_;
  p.host_source = [] {
    vesk_util::SystemHostInfo h;
    h.private_ip_v4 = {SocketAddr(IpAddr::v4({127, 0, 0, 2}), 0)};
    h.none_local_ip_v4 = h.private_ip_v4;
    h.ip_v6 = {SocketAddr(*IpAddr::parse("::1"), 0)};
    return vesk_base::ZarvyResult<vesk_util::SystemHostInfo>(h);
  };
  service_.emplace(std::move(p), *controller_);
  auto started = vesk_runtime::block_on(service_->start());
  EXPECT_TRUE(started.has_value()) << started.error().msg();
  auto addrs = service_->listen_addrs();
  v6_ok_ = addrs.size() == 3 && addrs[2].port() != 0;
}

SocketAddr BindServiceFixture::open_addr() const { return service_->listen_addrs().at(1); }

std::optional<SocketAddr> BindServiceFixture::token_addr() const {
  if (!v6_ok_) return std::nullopt;
  return service_->listen_addrs().at(2);
}

std::string BindServiceFixture::token() const { return service_->get_access_info().access_token.value_or(""); }

}  // namespace qor_control::testing
