// A running bind service for tests: its own controller over a temporary root (or a given
// identity folder), a fake restore manager, and listeners on 127.0.0.2, 127.0.0.1 (both
// token-free) and [::1] (token-checking), each on a port the system picks.
//
//   BindServiceFixture svc(dir);
//   HttpAnswer a = http_call(svc.open_addr(), Method::Get, "/check");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "qor_control/interface.h"
#include "vesk_backup/testing/fake_remote_restore.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_control::testing {

struct BindServiceOptions {
  bool require_access_token = true;
  std::chrono::steady_clock::duration abort_wait = std::chrono::milliseconds(300);
  size_t max_connections = 512;
};

class BindServiceFixture {
 public:
  // `root` holds etc/desc and data/qor-control; the service is started (fails the test if not).
  explicit BindServiceFixture(const std::filesystem::path& root, BindServiceOptions options = {});

  Controller& controller() { return *controller_; }
  ControlInterface& service() { return *service_; }
  vesk_backup::testing::FakeRemoteRestoreManager& restore() { return *restore_; }
  // 127.0.0.1, served without a token.
  vesk_base::SocketAddr open_addr() const;
  // [::1], served with the token; nullopt when the machine has no IPv6 loopback.
  std::optional<vesk_base::SocketAddr> token_addr() const;
  std::string token() const;
  std::string printed() const { return out_.str(); }
  std::filesystem::path desc_dir() const { return vesk_util::RootLayout(root_).desc_dir(); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<vesk_backup::testing::FakeRemoteRestoreManager> restore_;
  std::optional<Controller> controller_;
  std::optional<ControlInterface> service_;
  std::ostringstream out_;
  bool v6_ok_ = false;
};

}  // namespace qor_control::testing
