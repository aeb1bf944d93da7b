// links: qor_control qor_control_testing vesk_backup_testing
// The bind API as a browser page or a stranger on the network reaches it: arbitrary bytes sent
// on one connection to the token-checking listener (any number of requests, kept alive or
// not, heads of any size, bodies of any framing), then the connection's write side closed. The
// listener answers with well-framed responses, none of them 200 unless the input holds the
// token (which every route there needs), closes the connection, and answers the next client.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor_control/testing/bind_service.h"
#include "vesk_base/base/log.h"
#include "tcp_fuzz_common.h"

namespace {

namespace fs = std::filesystem;

struct Service {
  fs::path root;
  std::optional<qor_control::testing::BindServiceFixture> fixture;
  Service() {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    std::string tmpl = "/tmp/vesk_fuzz_bind_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fixture.emplace(root);
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// The status of every response in `stream`, which must be whole responses framed by their
// Content-Length.
std::vector<int> statuses(std::string_view stream) {
  std::vector<int> out;
  while (!stream.empty()) {
    if (!stream.starts_with("HTTP/1.1 ") || stream.size() < 12) std::abort();
    out.push_back(std::atoi(std::string(stream.substr(9, 3)).c_str()));
    size_t end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    std::string head = lower(stream.substr(0, end + 2));
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    } else if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
      std::abort();  // the listener frames its answers by length
    }
    if (stream.size() < end + 4 + length) std::abort();
    stream.remove_prefix(end + 4 + length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  auto addr = service.fixture->token_addr();
  if (!addr) return 0;  // no IPv6 loopback on this machine
  static const std::string token = service.fixture->token();
  std::string_view request(reinterpret_cast<const char*>(data), size);
  if (token.empty()) std::abort();
  // The fuzzer may learn the token from the comparison that checks it: such an input may pass.
  const bool without_token = request.find(token) == std::string_view::npos;
  for (int status : statuses(tcp_fuzz::exchange(AF_INET6, addr->port(), request))) {
    if (without_token && status == 200) std::abort();
  }
  // Still serving: the check, with the token.
  const std::string check = "GET /check?access_token=" + token + " HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  auto after = statuses(tcp_fuzz::exchange(AF_INET6, addr->port(), check));
  if (after.size() != 1 || after[0] != 200) std::abort();
  return 0;
}
