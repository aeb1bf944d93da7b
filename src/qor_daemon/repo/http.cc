#include "qor_daemon/repo/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <sstream>
#include <vector>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/io/tcp_stream.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/progress.h"
#include "vesk_client/file_writer.h"

namespace qor_daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vesk_async_h1::Response;
using vesk_async_h1::Url;

constexpr std::string_view kTarget = "qor_daemon::repo::http";

std::atomic<int64_t> idle_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(120)).count()};

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;  // a.b.c.d:port, or [v6]:port
  return os.str();
}

}  // namespace

ZarvyResult<HttpRepoBase> HttpRepoBase::create(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                   "invalid http repo url: " + std::string(text) + ", " + url.error().msg());
  }
  if (url->scheme() != "http") {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                   "unsupport http repo url scheme: url=" + std::string(text) +
                                       ", scheme=" + url->scheme() + ", only plain http is spoken");
  }
  return HttpRepoBase(std::move(url).value());
}

Task<ZarvyResult<Response>> HttpRepoBase::request(std::string path) const {
  const std::string base = url_.to_string();
  if (!url_.has_host() || url_.host().empty()) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam, "invalid http repo url host: " + base);
  }
  std::string host = url_.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code aec;
  asio::ip::address addr = asio::ip::make_address(host, aec);
  if (aec) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                      "unsupport http repo url host: url=" + base + ", domain=" + host);
  }
  tcp::endpoint ep(addr, url_.port().value_or(80));

  auto connected = co_await vesk_async_h1::connect_endpoint(ep);
  if (!connected) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::ConnectFailed,
        "connect to http repo server failed! host=" + endpoint_text(ep) + ", " + connected.error().msg());
  }
  auto resolved = url_.join(path);
  if (!resolved) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                      "unsupport http repo url: " + base + ", " + resolved.error().msg());
  }
  const std::string resolved_text = resolved->to_string();
  VESK_LOG_INFO(kTarget, "will request via http reqo url: {}", resolved_text);

  std::shared_ptr<vesk_async_h1::AsyncStream> stream = vesk_async_h1::make_tcp_stream(std::move(connected).value());
  vesk_async_h1::Request req(vesk_async_h1::Method::Get, std::move(resolved).value());
  auto res = co_await vesk_async_h1::client::connect(std::move(stream), std::move(req));
  if (!res) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::Failed,
        "http request via http repo failed! url=" + resolved_text + ", " + res.error().message());
  }
  if (!is_success(res->status)) {
    VESK_LOG_WARN(kTarget, "request via http reqo url but got errot! url={}, status={}", resolved_text, res->status);
  }
  co_return std::move(res).value();
}

std::chrono::nanoseconds download_idle_timeout() { return std::chrono::nanoseconds(idle_timeout_ns.load()); }

void set_download_idle_timeout(std::chrono::nanoseconds idle) { idle_timeout_ns.store(idle.count()); }

Task<ZarvyResult<Response>> HttpRepo::request_pkg(RepoPackageInfo info) const {
  VESK_CO_TRY(Response first, co_await request_or_stall(info.full_path()));
  if (is_success(first.status)) co_return std::move(first);
  {
    Response dropped = std::move(first);  // closes the first connection before the second opens
  }
  VESK_CO_TRY(Response second, co_await request_or_stall(info.file_name));
  if (is_success(second.status)) co_return std::move(second);
  co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::Failed,
                                    "http request via http repo by file_name and full path failed! url=" +
                                        base_.url().to_string() + ", pkg=" + info.debug_string());
}

Task<ZarvyResult<Response>> HttpRepo::request_or_stall(std::string path) const {
  const auto idle = download_idle_timeout();
  auto res = co_await vesk_runtime::timeout(idle, base_.request(path));
  if (!res && res.error().code() == ZarvyErrorCode::Timeout) co_return stalled(path, idle);
  co_return res;
}

ZarvyError HttpRepo::stalled(const std::string& path, std::chrono::nanoseconds idle) const {
  auto url = base_.url().join(path);
  const std::string source = url ? url->to_string() : base_.url().to_string() + " " + path;
  return vesk_base::logged_error(
      kTarget, ZarvyErrorCode::Timeout,
      "http repo sent nothing for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
          " s, download given up! url=" + source);
}

Task<ZarvyResult<void>> HttpRepo::fetch(RepoPackageInfo info, std::filesystem::path local_file) {
  VESK_CO_TRY(Response res, co_await request_pkg(info));
  const std::optional<uint64_t> declared = res.body.len();
  if (!declared) VESK_LOG_WARN(kTarget, "repo http response content length had not beed set!");

  const std::string file = local_file.string();
  auto created = co_await vesk_client::AsyncFileWriter::create(local_file);
  if (!created)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                      "create local file error! file=" + file + ", " + created.error().msg());
  std::unique_ptr<vesk_client::AsyncFileWriter> out = std::move(created).value();
  if (declared) {
    if (auto room = co_await out->expect_size(*declared); !room) {
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                                        "http repo package does not fit! pkg=" + info.debug_string() +
                                            ", content=" + std::to_string(*declared) + ", " + room.error().msg());
    }
  }

  const auto idle = download_idle_timeout();
  vesk_base::ProgressWriter progress("download " + info.file_name, declared);
  std::vector<uint8_t> buf(kCopyBufferSize);
  bool cut_short = false;
  for (;;) {
    auto n = co_await vesk_runtime::timeout(idle, res.body.read(vesk_base::MutByteSpan(buf.data(), buf.size())));
    if (!n) {
      if (n.error().code() == ZarvyErrorCode::Timeout) co_return stalled(info.full_path(), idle);
      // The body ended before its declared length: reported as the count mismatch below.
      if (declared && n.error().code() == ZarvyErrorCode::UnexpectedEof) {
        cut_short = true;
        break;
      }
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                        "write response to local file error! file=" + file + ", " + n.error().msg());
    }
    if (*n == 0) break;
    if (auto w = co_await out->write(vesk_base::ByteSpan(buf.data(), *n)); !w) {
      const ZarvyErrorCode code =
          w.error().code() == ZarvyErrorCode::OutOfLimit ? ZarvyErrorCode::OutOfLimit : ZarvyErrorCode::IoError;
      co_return vesk_base::logged_error(kTarget, code,
                                        "write response to local file error! file=" + file + ", " + w.error().msg());
    }
    progress.advance(*n);
  }
  if (auto f = co_await out->flush(); !f) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                      "flush local file error! file=" + file + ", " + f.error().msg());
  }
  if (declared && (cut_short || out->bytes_written() != *declared)) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                      "read bytes from repsonse but got unmatch content length! file=" + file +
                                          ", write=" + std::to_string(out->bytes_written()) +
                                          ", content=" + std::to_string(*declared));
  }
  progress.finish();
  co_return ZarvyResult<void>{};
}

}  // namespace qor_daemon
