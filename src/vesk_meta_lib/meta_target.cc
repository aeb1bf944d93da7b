/*
 * Turns settings into the chain-service node a client talks to, and that node into its base URL.
 * select() tries the environment, then the caller's URL, then the release channel, and reports a
 * bad URL as an error; default_target() wraps it and always yields a target. Only a target made by
 * other() carries URLs. The dev and test hosts are looked up each time miner_url() runs, not when
 * the target is chosen.
 */
#include "vesk_meta_lib/meta_target.h"

#include <cstdlib>

#include <fmt/format.h>

#include "vesk_base/base/channel.h"
#include "vesk_base/base/log.h"

namespace vesk_meta_lib {

namespace {
constexpr const char* kTarget = "vesk_meta_lib::meta_target";

// A variable that is set but empty counts as unset, so the fallback host is used instead of
// building a URL with no host.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

ZarvyResult<vesk_async_h1::Url> parse_chain_url(std::string_view text, std::string_view source) {
  auto url = vesk_async_h1::Url::parse(text);
  // The failed-parse test has to come first, since the later tests dereference `url`.
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host()) {
    return ZarvyError(ZarvyErrorCode::InvalidParam,
                      fmt::format("invalid chain service url from {}: {}", source, text));
  }
  return std::move(url).value();
}
}  // namespace

MetaMinerTarget MetaMinerTarget::other(vesk_async_h1::Url meta_url, vesk_async_h1::Url spv_url) {
  MetaMinerTarget t(Kind::Other);
  t.meta_url_ = std::move(meta_url);
  t.spv_url_ = std::move(spv_url);
  return t;
}

MetaMinerTarget MetaMinerTarget::channel_default() {
  switch (vesk_base::get_channel()) {
    case vesk_base::VeskChannel::Nightly: return dev();
    case vesk_base::VeskChannel::Beta: return test();
    case vesk_base::VeskChannel::Stable: return formal();
  }
  // Catches a channel value that matches no case above and treats it like Beta.
  return test();
}

ZarvyResult<MetaMinerTarget> MetaMinerTarget::select(std::optional<std::string_view> configured_url) {
  const char* env = std::getenv(kMetaUrlEnv);
  if (env != nullptr && *env != '\0') {
    // A bad environment URL ends select() here with its error; the configured URL is not tried as
    // a second choice.
    VESK_TRY(auto url, parse_chain_url(env, kMetaUrlEnv));
    return other(url, url);
  }
  if (configured_url && !configured_url->empty()) {
    VESK_TRY(auto url, parse_chain_url(*configured_url, "the configuration"));
    return other(url, url);
  }
  return channel_default();
}

MetaMinerTarget MetaMinerTarget::default_target() {
  auto t = select();
  if (!t) {
    VESK_LOG_ERROR(kTarget, "{}; using the channel's chain service", t.error().msg());
    return channel_default();
  }
  return std::move(t).value();
}

ZarvyResult<std::string> MetaMinerTarget::miner_url() const {
  switch (kind_) {
    case Kind::Dev: return fmt::format("http://{}:{}", env_or(kMetaDevHostEnv, kDefaultDevHost), kMetaPort);
    case Kind::Test: return fmt::format("http://{}:{}", env_or(kMetaTestHostEnv, kDefaultTestHost), kMetaPort);
    case Kind::Formal: return ZarvyError(ZarvyErrorCode::NotImplement, "not implemented");
    case Kind::Other: break;
  }
  // Only Kind::Other gets this far, and other() fills both URLs, so the optional holds a value
  // here.
  std::string s = meta_url_->to_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string MetaMinerTarget::to_string() const {
  switch (kind_) {
    case Kind::Dev: return "dev";
    case Kind::Test: return "test";
    case Kind::Formal: return "formal";
    case Kind::Other: break;
  }
  return fmt::format("meta: {}, spv: {}", meta_url_->to_string(), spv_url_->to_string());
}

}  // namespace vesk_meta_lib
