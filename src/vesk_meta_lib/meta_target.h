// Which chain-service node a client talks to, and the settings that choose it.
//
//   MetaMinerTarget t = MetaMinerTarget::default_target();   // VESK_META_URL, else the channel's
//   MetaClient client = MetaClient::new_target(t).with_timeout(std::chrono::seconds(120));
//
// Settings, strongest first:
//   - the environment variable VESK_META_URL (kMetaUrlEnv): the chain URL, e.g.
//     "http://127.0.0.1:1423/"; tests point it at the chain-service double;
//   - a URL from the caller's configuration (MetaMinerTarget::select's argument);
//   - the release channel: nightly talks to the dev node, beta to the test node (their hosts
//     from VESK_META_DEV_HOST and VESK_META_TEST_HOST, plain HTTP on port 1423), stable to the
//     formal node, which does not exist yet: a client on it fails at its first request with a
//     NotImplement error that names the channel and the setting to use instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_async_h1/http/url.h"
#include "vesk_base/base/error.h"

namespace vesk_meta_lib {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

inline constexpr const char* kMetaUrlEnv = "VESK_META_URL";
inline constexpr const char* kMetaDevHostEnv = "VESK_META_DEV_HOST";
inline constexpr const char* kMetaTestHostEnv = "VESK_META_TEST_HOST";
inline constexpr const char* kDefaultDevHost = "dev.meta.vesk.network";
inline constexpr const char* kDefaultTestHost = "test.meta.vesk.network";
inline constexpr uint16_t kMetaPort = 1423;

class MetaMinerTarget {
 public:
  enum class Kind { Dev, Test, Formal, Other };

  static MetaMinerTarget dev() { return MetaMinerTarget(Kind::Dev); }
  static MetaMinerTarget test() { return MetaMinerTarget(Kind::Test); }
  static MetaMinerTarget formal() { return MetaMinerTarget(Kind::Formal); }
  // The SPV URL is shown in the text form only; nothing is sent to it.
  static MetaMinerTarget other(vesk_async_h1::Url meta_url, vesk_async_h1::Url spv_url);

  // The release channel's node: nightly Dev, beta Test, stable Formal.
  static MetaMinerTarget channel_default();
  // VESK_META_URL when set, else `configured_url` when given, else channel_default(). A URL
  // that does not parse as an absolute http or https URL fails InvalidParam naming its source.
  static ZarvyResult<MetaMinerTarget> select(std::optional<std::string_view> configured_url = std::nullopt);
  // select() without a configured URL; a bad VESK_META_URL is logged and the channel's node
  // is used.
  static MetaMinerTarget default_target();

  Kind kind() const { return kind_; }
  // The base URL text: the dev or test endpoint, or the chain URL with every trailing "/"
  // removed; Formal fails NotImplement "not implemented".
  ZarvyResult<std::string> miner_url() const;
  // "dev", "test", "formal", or "meta: <url>, spv: <url>".
  std::string to_string() const;

 private:
  explicit MetaMinerTarget(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<vesk_async_h1::Url> meta_url_;
  std::optional<vesk_async_h1::Url> spv_url_;
};

}  // namespace vesk_meta_lib
