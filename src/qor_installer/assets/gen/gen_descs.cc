// Makes the device descriptions that the installer embeds: the repository device (one
// description, two endpoint sets), two proxy-node devices and the app-repository owner. Run
// once by a maintainer; the outputs are checked in beside this folder and their keys thrown
// away, so nothing here is part of the build's output.
//
//   gen_descs <assets folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desc_tool/desc.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/objects/people.h"

using namespace vesk_base;

namespace {

bool write(const std::filesystem::path& path, const ZarvyResult<Bytes>& bytes) {
  if (!bytes) return false;
  auto w = write_file_atomic(path, *bytes, 0644);
  std::printf("%s: %zu bytes%s\n", path.c_str(), bytes->size(), w ? "" : " (write failed)");
  return w.has_value();
}

std::vector<Endpoint> eps(const std::string& ip) {
  return {*Endpoint::from_str("W4tcp" + ip + ":8050"), *Endpoint::from_str("W4udp" + ip + ":8050")};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_descs <assets folder>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out / "beta");
  // Documentation addresses (RFC 5737): a deployment replaces these files with its own.
  auto repo = desc_tool::create_device_desc(std::nullopt, 0, 1024, "vesk_repo", std::nullopt,
                                            {"W4tcp192.0.2.10:8050", "W4udp192.0.2.10:8050"}, {}, std::nullopt);
  auto pn_a = desc_tool::create_device_desc(std::nullopt, 0, 1024, "vesk_pn_a", std::nullopt,
                                            {"W4tcp192.0.2.20:8050", "W4udp192.0.2.20:8050"}, {}, std::nullopt);
  auto pn_b = desc_tool::create_device_desc(std::nullopt, 0, 1024, "vesk_pn_b", std::nullopt,
                                            {"W4tcp198.51.100.20:8050", "W4udp198.51.100.20:8050"}, {},
                                            std::nullopt);
  auto owner_key = PrivateKey::generate_rsa(1024);
  if (!repo || !pn_a || !pn_b || !owner_key) return 1;

  PeopleBodyContent body;
  body.name = "app";
  People owner = NamedObjectBuilder<PeopleDescContent, PeopleBodyContent>({}, std::move(body)).build();
  owner.desc.public_key = owner_key->public_key();

  Device repo_b = repo->device;
  repo_b.mut_connect_info()->endpoints = eps("198.51.100.10");
  bool ok = write(out / "vesk_repo.desc", repo->device.encode_to_vec()) &&
            write(out / "beta" / "vesk_repo.desc", repo_b.encode_to_vec()) &&
            write(out / "pn.desc", pn_a->device.encode_to_vec()) &&
            write(out / "beta" / "pn.desc", pn_b->device.encode_to_vec()) &&
            write(out / "app_repo.desc", owner.encode_to_vec());
  return ok ? 0 : 1;
}
