// What the two transport programs share: the device identity of a root folder (device.desc and
// device.sec, made the way the installer makes them when missing), endpoint lists from the
// command line, device files, and the wait for SIGINT or SIGTERM.
//
//   block_stop_signals();                                   // before any thread starts
//   VESK_TRY(Identity id, load_or_create_identity(root, endpoints));
//   ... open, print the device line ...
//   wait_stop_signal();
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"

namespace CLI {
class App;
}

namespace vesk_wuq::tools_internal {

struct Identity {
  vesk_base::Device device;
  vesk_base::PrivateKey key;
};

// "IP:PORT[,IP:PORT…]" as UDP endpoints, and with `tcp_too` "tcp:IP:PORT" parts as TCP ones;
// InvalidParam naming the part that is no address.
vesk_base::ZarvyResult<std::vector<vesk_base::Endpoint>> parse_endpoints(std::string_view text,
                                                                         bool tcp_too = false);
// The identity of `root`, created (2048-bit RSA, key file owner-only) when either file is
// missing. Its body lists `endpoints`.
vesk_base::ZarvyResult<Identity> load_or_create_identity(const std::filesystem::path& root,
                                                         const std::vector<vesk_base::Endpoint>& endpoints);
vesk_base::ZarvyResult<vesk_base::Device> read_device_file(const std::filesystem::path& file);
// Every file's device, in order; the first file that cannot be read fails them all.
vesk_base::ZarvyResult<std::vector<vesk_base::Device>> read_device_files(const std::vector<std::string>& files);
// Writes "<program>: <what>" as one line on standard error; gives `code`.
int fail(std::string_view program, int code, const std::string& what);
// Parses the command line into `app`'s options. An exit status when the program ends here: 0
// once the help is shown, 2 with the parser's message for bad options.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, std::string_view program);
// The device as opened (bound endpoints, signed body) to root/published.desc, for the peers.
vesk_base::ZarvyResult<void> write_published(const std::filesystem::path& root, const vesk_base::Device& device);
// "device <id> <endpoint> …"
std::string device_line(const vesk_base::Device& device);

void block_stop_signals();
void wait_stop_signal();
// The end of a program that serves until stopped: writes root/published.desc, prints the
// device line, waits for a stop signal, runs `close` (the program's stack closes), shuts the
// runtime down and ends the process with 0. Gives 1 when the file cannot be written, once the
// stack is closed and the runtime down all the same.
int publish_and_serve(std::string_view program, const std::filesystem::path& root, const vesk_base::Device& device,
                      const std::function<void()>& close);

}  // namespace vesk_wuq::tools_internal
