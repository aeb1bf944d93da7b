/*
 * Downloads a package through a named-data client, either as a File object or as one file out of a
 * Dir object, and retries with doubling waits. create() starts the client first and builds the
 * repository only if that worked. fetch() draws the first wait and repeats fetch_inner() until an
 * attempt succeeds or the count is used up; fetch_inner() chooses between the two kinds by whether
 * the package has an inner path, and logs each failure it returns. The environment is read when
 * settings are built, so a later change does not reach an existing repository.
 */
#include "qor_daemon/repo/named_data.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_client/file_writer.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "qor_daemon::repo::named_data";

void env_port(const char* name, uint16_t& port) {
  // The range keeps the cast lossless and rules out port 0; without a usable value the port stays
  // as the caller set it.
  if (auto n = env_number(name, 1, 65535)) port = static_cast<uint16_t>(*n);
}

}  // namespace

std::optional<uint64_t> env_number(const char* name, uint64_t lo, uint64_t hi) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset and is not logged.
  if (v == nullptr || *v == '\0') return std::nullopt;
  const std::string_view text(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "12ab" yields 12 but stops before its end, while " 80" and "-1"
  // fail at the first character, as from_chars skips no spaces and takes no minus for an unsigned
  // type. A number too large for 64 bits is caught by ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) {
    VESK_LOG_WARN(kTarget, "ignoring {}={}: not a number in [{}, {}]", name, text, lo, hi);
    return std::nullopt;
  }
  return n;
}

void apply_named_data_env(vesk_client::NamedCacheClientConfig& config) {
  env_port("QOR_NAMED_DATA_CHUNK_PORT", config.remote_chunk_port);
  env_port("QOR_NAMED_DATA_FILE_PORT", config.remote_file_port);
  env_port("QOR_NAMED_DATA_LOCAL_CHUNK_PORT", config.local_chunk_port);
}

NamedDataRetryOptions named_data_retry_from_env() {
  NamedDataRetryOptions o;
  // Up to a day: four doubling waits must not overflow.
  if (auto ms = env_number("QOR_NAMED_DATA_FIRST_WAIT_MS", 0, 86'400'000)) {
    o.first_wait_min = std::chrono::milliseconds(*ms);
    // The upper end is excluded, so a range one millisecond wide fixes the wait: 250 gives [250,
    // 251) and thus always 250.
    o.first_wait_max = std::chrono::milliseconds(*ms + 1);
  }
  return o;
}

vesk_client::NamedCacheClientConfig NamedDataRepo::client_config() {
  auto config = vesk_client::NamedCacheClientConfig::default_config();
  config.chunk_data_recv_timeout = std::chrono::seconds(900);
  config.remote_chunk_port = 5310;
  config.remote_file_port = 5312;
  config.retry_count = 1;
  config.conn_mode = 1;
  // Must follow the assignments above, which would otherwise overwrite the ports taken from the
  // environment.
  apply_named_data_env(config);
  return config;
}

Task<ZarvyResult<std::shared_ptr<NamedDataRepo>>> NamedDataRepo::create(NamedDataRetryOptions retry) {
  std::shared_ptr<vesk_client::NamedCacheClient> client = vesk_client::NamedCacheClient::create(client_config());
  if (auto started = co_await client->init(); !started) {
    co_return vesk_base::logged_error(kTarget, started.error().code(),
                                      "init named cache client for repo failed! err=" + started.error().to_string());
  }
  co_return std::make_shared<NamedDataRepo>(std::move(client), retry);
}

std::chrono::milliseconds NamedDataRepo::draw_first_wait() const {
  using std::chrono::milliseconds;
  const int64_t lo = retry_.first_wait_min.count();
  // Keeps at least one value in the range, since the distribution needs its lower bound not above
  // its upper one. An empty or reversed range gives just lo.
  const int64_t hi = std::max<int64_t>(retry_.first_wait_max.count(), lo + 1);
  // One generator per thread, because drawing changes its state and concurrent draws on a shared
  // one would race.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Whole seconds when the range is in seconds, as the waits are meant.
  if (lo % 1000 == 0 && hi % 1000 == 0) {
    // The distribution includes both ends, hence the -1: the default 60 s to 600 s draws from 60
    // to 599. Both ends being multiples of 1000 with hi above lo, at least one whole second is in
    // range.
    std::uniform_int_distribution<int64_t> seconds(lo / 1000, hi / 1000 - 1);
    return milliseconds(seconds(rng) * 1000);
  }
  std::uniform_int_distribution<int64_t> ms(lo, hi - 1);
  return milliseconds(ms(rng));
}

Task<ZarvyResult<void>> NamedDataRepo::fetch(RepoPackageInfo info, fs::path local_file) {
  std::chrono::milliseconds wait = draw_first_wait();
  for (int failures = 0;;) {
    ZarvyResult<void> attempt = co_await fetch_inner(client_, info, local_file);
    if (attempt) co_return attempt;
    // Comes before the count is checked, so the last failure waits too: a first wait of 60 s gives
    // 60 + 120 + 240 + 480 = 900 s over four failures.
    co_await vesk_runtime::sleep(wait);
    wait *= 2;
    // Checked after the attempt, so even a max_attempts of zero or less makes one attempt.
    if (++failures >= retry_.max_attempts) co_return attempt;
  }
}

Task<ZarvyResult<void>> NamedDataRepo::fetch_inner(std::shared_ptr<vesk_client::NamedCacheClient> client,
                                                   RepoPackageInfo info, fs::path local_file) {
  const std::string local = local_file.string();
  VESK_LOG_INFO(kTarget, "will download pkg from named_data, info={}, local={}", info.debug_string(), local);
  if (!info.inner_path) {
    auto created = co_await vesk_client::AsyncFileWriter::create(local_file);
    if (!created) {
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                        "open local file error! file=" + local + ", err=" + created.error().msg());
    }
    auto& out = **created;
    if (auto got = co_await client->get_file_by_id(info.fid, std::nullopt, out); !got) {
      // What was written so far goes to the file, as far as it can.
      (void)co_await out.flush();
      co_return vesk_base::logged_error(
          kTarget, got.error().code(),
          "download named data error! info=" + info.debug_string() + ", err=" + got.error().to_string());
    }
    // Buffered bytes may meet a write error only here; without this check a full disk could pass
    // for a complete package.
    if (auto flushed = co_await out.flush(); !flushed) {
      co_return vesk_base::logged_error(
          kTarget, ZarvyErrorCode::IoError,
          "flush to dest file error! info=" + info.debug_string() + ", file=" + local + ", " + flushed.error().msg());
    }
  } else {
    // Parsed before the client is asked, so an id that is not a Dir's costs no download.
    auto dir = vesk_base::DirId::from_str(info.fid);
    if (!dir) {
      co_return vesk_base::logged_error(
          kTarget, dir.error().code(),
          "invalid named data dir id! info=" + info.debug_string() + ", err=" + dir.error().to_string());
    }
    // An earlier attempt's partial file must not pass for this attempt's result.
    std::error_code ec;
    // The error code is ignored: a file that is not there is the normal case on a first attempt.
    fs::remove(local_file, ec);
    if (auto got = co_await client->get_dir_by_obj(*dir, std::nullopt, info.inner_path, local_file); !got) {
      co_return vesk_base::logged_error(
          kTarget, got.error().code(),
          "download named data error! info=" + info.debug_string() + ", err=" + got.error().to_string());
    }
    // The client can report success without having written a file, for an inner path that matches
    // nothing. A folder at the local path is turned down here as well.
    if (!fs::is_regular_file(local_file, ec)) {
      co_return vesk_base::logged_error(
          kTarget, ZarvyErrorCode::NotFound,
          "named data dir holds no file at the inner path! info=" + info.debug_string() + ", local=" + local);
    }
  }
  VESK_LOG_INFO(kTarget, "download pkg from named_data success! info={}, local={}", info.debug_string(), local);
  co_return ZarvyResult<void>{};
}

}  // namespace qor_daemon
