#include "vesk_wuq/tools/tool_common.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>

#include <CLI/CLI.hpp>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_runtime/runtime.h"

namespace vesk_wuq::tools_internal {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

ZarvyResult<std::vector<vesk_base::Endpoint>> parse_endpoints(std::string_view text, bool tcp_too) {
  constexpr std::string_view kTcp = "tcp:";
  std::vector<vesk_base::Endpoint> eps;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    auto protocol = vesk_base::Protocol::Udp;
    if (tcp_too && part.starts_with(kTcp)) {
      protocol = vesk_base::Protocol::Tcp;
      part.remove_prefix(kTcp.size());
    }
    auto addr = vesk_base::SocketAddr::parse(part);
    if (!addr) {
      std::string what = tcp_too ? "not an IP:PORT or tcp:IP:PORT address: "
                                 : "not an IP:PORT address: ";
      return ZarvyError(ZarvyErrorCode::InvalidParam, what + std::string(text.substr(0, comma)));
    }
    eps.emplace_back(protocol, *addr);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (eps.empty()) return ZarvyError(ZarvyErrorCode::InvalidParam, "no listen address");
  return eps;
}

namespace {
ZarvyResult<vesk_base::Bytes> read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return ZarvyError(ZarvyErrorCode::NotFound, "cannot read " + file.string());
  return vesk_base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

ZarvyResult<vesk_base::Device> read_device_file(const std::filesystem::path& file) {
  VESK_TRY(vesk_base::Bytes bytes, read_all(file));
  auto d = vesk_base::Device::raw_decode(bytes);
  if (!d) return ZarvyError(ZarvyErrorCode::InvalidData, file.string() + ": " + d.error().to_string());
  return std::move(d->first);
}

ZarvyResult<std::vector<vesk_base::Device>> read_device_files(const std::vector<std::string>& files) {
  std::vector<vesk_base::Device> devices;
  for (const auto& f : files) {
    VESK_TRY(vesk_base::Device d, read_device_file(f));
    devices.push_back(std::move(d));
  }
  return devices;
}

int fail(std::string_view program, int code, const std::string& what) {
  std::cerr << program << ": " << what << std::endl;
  return code;
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, std::string_view program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(program, 2, e.what());
  }
  return std::nullopt;
}

ZarvyResult<Identity> load_or_create_identity(const std::filesystem::path& root,
                                              const std::vector<vesk_base::Endpoint>& endpoints) {
  std::filesystem::path desc = root / "device.desc", sec = root / "device.sec";
  std::error_code ec;
  if (std::filesystem::exists(desc, ec) && std::filesystem::exists(sec, ec)) {
    VESK_TRY(vesk_base::Bytes key_bytes, read_all(sec));
    auto key = vesk_base::PrivateKey::raw_decode(key_bytes);
    if (!key) return ZarvyError(ZarvyErrorCode::InvalidData, sec.string() + ": " + key.error().to_string());
    VESK_TRY(vesk_base::Device device, read_device_file(desc));
    if (!device.mut_connect_info()) return ZarvyError(ZarvyErrorCode::InvalidData, desc.string() + ": no body");
    device.mut_connect_info()->endpoints = endpoints;
    return Identity{std::move(device), std::move(key->first)};
  }
  std::filesystem::create_directories(root, ec);
  if (ec) return ZarvyError(ZarvyErrorCode::IoError, "cannot create " + root.string() + ": " + ec.message());
  VESK_TRY(vesk_base::PrivateKey key, vesk_base::PrivateKey::generate_rsa(2048));
  vesk_base::Bytes seed(16);
  std::random_device rd;
  for (auto& b : seed) b = static_cast<uint8_t>(rd());
  vesk_base::Device device = vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(seed), endpoints, {},
                                                       {}, key.public_key(), vesk_base::Area(), 0)
                                 .build();
  VESK_TRY(vesk_base::Bytes key_bytes, vesk_base::to_vec(key));
  VESK_TRY(vesk_base::write_file_atomic(sec, key_bytes, 0600));
  VESK_TRY(vesk_base::Bytes desc_bytes, device.encode_to_vec());
  VESK_TRY(vesk_base::write_file_atomic(desc, desc_bytes, 0644));
  return Identity{std::move(device), std::move(key)};
}

ZarvyResult<void> write_published(const std::filesystem::path& root, const vesk_base::Device& device) {
  VESK_TRY(vesk_base::Bytes bytes, device.encode_to_vec());
  return vesk_base::write_file_atomic(root / "published.desc", bytes, 0644);
}

std::string device_line(const vesk_base::Device& device) {
  std::string line = "device " + device.desc_device_id()->to_string();
  if (device.connect_info()) {
    for (const auto& ep : device.connect_info()->endpoints) line += " " + ep.to_string();
  }
  return line;
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

int publish_and_serve(std::string_view program, const std::filesystem::path& root, const vesk_base::Device& device,
                      const std::function<void()>& close) {
  // In order: nothing reaches the stack any more, then its tasks end, then the workers go.
  auto shut_down = [&] {
    if (close) close();
    vesk_runtime::shutdown();
  };
  if (auto w = write_published(root, device); !w) {
    shut_down();
    return fail(program, 1, w.error().to_string());
  }
  std::cout << device_line(device) << std::endl;
  wait_stop_signal();
  shut_down();
  vesk_base::log::flush();
  std::cout.flush();
  _exit(0);
}

}  // namespace vesk_wuq::tools_internal
