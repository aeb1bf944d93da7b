// The named-data package repository: a package is a File object (package id "<id or name>") or
// a file inside a Dir object (package id "<dir id>/<inner path>"), fetched through a
// named-data client of its own, with up to four attempts and doubling waits between them.
//
//   VESK_CO_TRY(auto repo, co_await NamedDataRepo::create());   // starts the client
//   VESK_CO_TRY(co_await repo->fetch(RepoPackageInfo(id), local));
//
// Every failed attempt, the last included, is followed by a wait: with a first wait r the
// waits are r, 2r, 4r and 8r, r drawn uniformly from [first_wait_min, first_wait_max). The
// caller's time bound covers attempts and waits alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qor_daemon/repo/repo.h"
#include "vesk_client/named_cache_client.h"

namespace qor_daemon {

struct NamedDataRetryOptions {
  std::chrono::milliseconds first_wait_min = std::chrono::seconds(60);
  std::chrono::milliseconds first_wait_max = std::chrono::seconds(600);  // excluded
  int max_attempts = 4;
};

// The named-data settings of the daemon's and the installer's clients that the environment may
// change, so that a deployment (or a test) points them elsewhere without new options:
//
//   QOR_NAMED_DATA_CHUNK_PORT        the serving device's chunk port (default 5310)
//   QOR_NAMED_DATA_FILE_PORT         the serving device's file port (default 5312)
//   QOR_NAMED_DATA_LOCAL_CHUNK_PORT  the local chunk manager's port (default 1310)
//   QOR_NAMED_DATA_FIRST_WAIT_MS     the first wait after a failed attempt, fixed (default: drawn)
//
// A value that is not a number in range keeps the default.
void apply_named_data_env(vesk_client::NamedCacheClientConfig& config);
NamedDataRetryOptions named_data_retry_from_env();
// The number in the environment variable `name` when it is one in [lo, hi]; a value that is
// not is logged (warn) and ignored.
std::optional<uint64_t> env_number(const char* name, uint64_t lo, uint64_t hi);

class NamedDataRepo final : public Repo {
 public:
  // The client's settings: the defaults with a 900-second chunk time-out, ports 5310 and 5312,
  // one retry and connection mode 1; then the environment's (apply_named_data_env).
  static vesk_client::NamedCacheClientConfig client_config();

  // A repository whose client is created and started; the start's failure otherwise, as
  // "init named cache client for repo failed! err=<error>" with its code.
  static Task<ZarvyResult<std::shared_ptr<NamedDataRepo>>> create(NamedDataRetryOptions retry = {});

  // One attempt. IoError when the local file cannot be created or flushed; the client's code
  // when its download fails; NotFound when a Dir download left no file at the local path.
  static Task<ZarvyResult<void>> fetch_inner(std::shared_ptr<vesk_client::NamedCacheClient> client,
                                             RepoPackageInfo info, std::filesystem::path local_file);

  Task<ZarvyResult<void>> fetch(RepoPackageInfo info, std::filesystem::path local_file) override;
  RepoType get_type() const override { return RepoType::NamedData; }

  NamedDataRepo(std::shared_ptr<vesk_client::NamedCacheClient> client, NamedDataRetryOptions retry)
      : client_(std::move(client)), retry_(retry) {}

 private:
  std::chrono::milliseconds draw_first_wait() const;

  const std::shared_ptr<vesk_client::NamedCacheClient> client_;
  const NamedDataRetryOptions retry_;
};

}  // namespace qor_daemon
