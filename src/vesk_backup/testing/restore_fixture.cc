/*
 * Builds the archives a restore test starts from and works out where the restored contents should
 * lie. make_restore_archive generates repeatable objects and chunks, keeps their plain bytes
 * beside the fixture and writes the folder; stored_difference later takes those same bytes to
 * locate and compare the files below the store root. Zipping and certificate making are shell
 * commands whose exit status is the result.
 */
#include "vesk_backup/testing/restore_fixture.h"

#include <cstring>
#include <fstream>
#include <random>

#include "vesk_base/objects/app_status.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_backup::testing {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two directory levels come from the end of the id text, last pair first: an id ending in
// "wxyz" gives dir/yz/wx/name. The text needs at least four characters, or the unsigned
// subtraction wraps.
fs::path fanned(const fs::path& dir, const std::string& t, const std::string& name) {
  return dir / t.substr(t.size() - 2) / t.substr(t.size() - 4, 2) / name;
}

}  // namespace

std::pair<vesk_base::ObjectId, std::string> decodable_object(uint32_t seed) {
  vesk_base::AppStatus s;
  vesk_base::ObjectId::Array app{};
  app[0] = 0x10;
  // The seed fills bytes 1 to 4 in host byte order. Of the descriptor fields set here only the app
  // id depends on it, and the returned id is calculated from the descriptor.
  std::memcpy(app.data() + 1, &seed, sizeof(seed));
  s.desc.desc_content.id = vesk_base::ObjectId(app);
  s.desc.owner = vesk_base::ObjectId();
  s.body.emplace();
  s.body->content = vesk_base::AppStatusContent{"1.0." + std::to_string(seed), 1};
  s.body->update_time = seed;
  vesk_base::Bytes raw = *s.to_vec();
  return {*s.desc.calculate_id(), std::string(raw.begin(), raw.end())};
}

RestoreArchive make_restore_archive(const fs::path& serve, size_t n_objects, size_t n_chunks, size_t chunk_len,
                                    std::optional<std::string> password) {
  RestoreArchive a;
  a.fixture.folder = serve / "a";
  a.fixture.device = device_id(4);
  a.fixture.password = std::move(password);
  a.fixture.object_packs = {{"o0.zip", "zipfile", {}}};
  a.fixture.chunk_packs = {{"c0.zip", "zipfile", {}}, {"c1.zip", "zipfile", {}}};
  // A fixed seed gives the same chunk bytes, and so the same chunk ids, on each run.
  std::mt19937 rng(11);
  for (size_t i = 0; i < n_objects; ++i) {
    a.objects.push_back(decodable_object(static_cast<uint32_t>(i + 1)));
    a.fixture.object_packs[0].entries.push_back(object_entry(a.objects.back().first, a.objects.back().second));
  }
  for (size_t i = 0; i < n_chunks; ++i) {
    // Lengths grow by one per chunk, so no two chunks can be equal and share an id: a chunk_len of
    // 40000 with six chunks gives 40000 to 40005 bytes.
    std::string c(chunk_len + i, '\0');
    for (auto& ch : c) ch = static_cast<char>(rng());
    a.chunks.push_back(c);
    FixtureEntry e = chunk_entry(c);
    e.method = 0;
    // Even indexes go to c0.zip and odd ones to c1.zip; with a single chunk c1.zip has no entries.
    a.fixture.chunk_packs[i % 2].entries.push_back(std::move(e));
  }
  a.fixture.meta = uni_meta(n_objects, n_chunks);
  // An empty fixture.folder is the sign of failure, while the other fields stay filled, so a
  // caller has to check it before using the archive.
  if (!write_archive(a.fixture)) a.fixture.folder.clear();
  return a;
}

bool zip_archive_folder(const fs::path& folder, const fs::path& out, const std::string& tool) {
  // The cd happens in the child shell, so the test's own working directory stays put. A relative
  // `out` would be resolved against `folder`, so pass an absolute path.
  const std::string in = "cd '" + folder.string() + "' && ";
  std::string cmd;
  if (tool == "zip") cmd = in + "zip -q -r -0 '" + out.string() + "' .";
  if (tool == "bsdtar") cmd = in + "bsdtar --format zip -cf '" + out.string() + "' .";
  // os.walk yields paths such as "./data/o0.zip", and p[2:] drops the "./" to put entries at the
  // top. Only files are added, no directory entries.
  if (tool == "zip64") {
    cmd = in + "python3 -c \"import zipfile,os,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
               "for r,d,f in os.walk('.'):\n  for x in f:\n    p=os.path.join(r,x)\n"
               "    with open(p,'rb') as i, z.open(p[2:],'w',force_zip64=True) as o: o.write(i.read())\nz.close()\" '" +
          out.string() + "'";
  }
  // An unknown tool name leaves cmd empty and returns false without starting a shell.
  return !cmd.empty() && std::system(cmd.c_str()) == 0;
}

fs::path stored_object_file(const fs::path& root, const std::string& isolate, const vesk_base::ObjectId& id) {
  std::string t = id.to_string();
  return fanned(root / "data" / isolate / "named-object-cache" / "objects", t, t);
}

fs::path stored_chunk_file(const fs::path& root, const std::string& isolate, const std::string& chunk) {
  auto id = *vesk_base::ChunkId::calculate_sync(
      vesk_base::ByteSpan(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  std::string t = id.to_string();
  // A chunk's file name omits the last four characters, which the two directories already carry;
  // an object's file name keeps the full id.
  return fanned(root / "data" / "chunk-cache" / isolate, t, t.substr(0, t.size() - 4));
}

std::string stored_difference(const RestoreArchive& a, const fs::path& root, const std::string& isolate,
                              bool present_only) {
  for (const auto& [id, raw] : a.objects) {
    fs::path f = stored_object_file(root, isolate, id);
    // With present_only a missing file is passed over, but one that exists with partial or wrong
    // bytes still counts as a difference. Without it, a missing file reads as an empty string and
    // so differs from any non-empty content.
    if (present_only && !fs::exists(f)) continue;
    if (read_text(f) != raw) return "object " + id.to_string();
  }
  for (const auto& c : a.chunks) {
    fs::path f = stored_chunk_file(root, isolate, c);
    if (present_only && !fs::exists(f)) continue;
    if (read_text(f) != c) return "chunk " + f.string();
  }
  return "";
}

bool make_test_certs(const fs::path& dir, const std::string& host, const std::string& other_host) {
  // set -e makes the exit status cover each openssl step rather than just the last one. The host
  // name goes into subjectAltName through an extension file at signing time, as the requests
  // themselves don't carry it.
  std::string cmd = "set -e; cd '" + dir.string() + "'; exec >/dev/null 2>&1;"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca;"
      "for h in " + host + " " + other_host + "; do "
      "openssl req -newkey rsa:2048 -nodes -keyout $h.key -out $h.csr -subj /CN=$h;"
      "printf 'subjectAltName=DNS:%s\\n' $h > $h.ext;"
      "openssl x509 -req -in $h.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $h.pem -days 2 -extfile $h.ext; done;"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj /CN=" + host +
      " -addext subjectAltName=DNS:" + host;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vesk_backup::testing
