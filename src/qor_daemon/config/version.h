// Which service versions the device wants, and the channel's check that a version is new
// enough to be ordered by semantic-version rules.
//
//   VESK_TRY(ServiceVersion v, ServiceVersion::from_str(" >=1.1.0 "));   // Specific(">=1.1.0")
//   VESK_TRY(SemVerEpochCheck::check_version_with_semver_epoch("1.0.719"));  // nightly: ok
//
// The requirement and version grammars are those of vesk_base/base/semver.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/channel.h"
#include "vesk_base/base/error.h"

namespace qor_daemon {

using vesk_base::ZarvyResult;

class ServiceVersion {
 public:
  // Default: the version the service list names.
  ServiceVersion() = default;
  static ServiceVersion specific(std::string requirement) { return ServiceVersion(std::move(requirement)); }

  // Trimmed of white space; "default" gives Default, a requirement Specific with the trimmed
  // text; else InvalidFormat "invalid semver request string! value=<text>, <parser message>".
  static ZarvyResult<ServiceVersion> from_str(std::string_view text);

  bool is_default() const { return !requirement_; }
  // The requirement text of a Specific value.
  const std::optional<std::string>& requirement() const { return requirement_; }
  // Default, or Specific("<text>").
  std::string debug_string() const;

  friend bool operator==(const ServiceVersion&, const ServiceVersion&) = default;

 private:
  explicit ServiceVersion(std::string r) : requirement_(std::move(r)) {}
  std::optional<std::string> requirement_;
};

class SemVerEpochCheck {
 public:
  // The lowest patch number of a service version that supports semantic versioning: nightly
  // 719, beta 75, stable 0.
  static uint64_t epoch_patch(vesk_base::VeskChannel channel);

  // InvalidFormat for a text that is no semantic version; NotSupport "version that does not
  // support semver! version=<text>, epoch patch=<epoch>" when its patch is below the epoch of
  // the process's channel (or of `channel`). Only the patch number counts.
  static ZarvyResult<void> check_version_with_semver_epoch(std::string_view version);
  static ZarvyResult<void> check_version_with_semver_epoch(std::string_view version, vesk_base::VeskChannel channel);
};

}  // namespace qor_daemon
