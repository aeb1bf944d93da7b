// The device-config source of a web server: GET "device-config.toml" resolved against the
// base URL (so a base path ending in "/" gets the name appended; otherwise its last segment is
// replaced). Redirects are not followed; the body is refused beyond 16 MiB.
#pragma once

#include "qor_daemon/config_repo/repo.h"
#include "qor_daemon/repo/http.h"

namespace qor_daemon {

class DeviceConfigHttpRepo final : public DeviceConfigRepo {
 public:
  static constexpr uint64_t kMaxBody = uint64_t(16) << 20;

  explicit DeviceConfigHttpRepo(HttpRepoBase base) : base_(std::move(base)) {}

  // The request's own errors; Failed for a non-success status or a body that is not UTF-8
  // text of at most kMaxBody bytes.
  vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> fetch() override;
  std::string_view get_type() const override { return "http"; }

 private:
  HttpRepoBase base_;
};

}  // namespace qor_daemon
