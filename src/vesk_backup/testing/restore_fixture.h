// What the restore tests need beside the archive fixture: objects that decode, an archive of
// objects and chunks, its folder zipped by a tool we did not write, and where the stores put
// what a restore wrote.
//
//   RestoreArchive a = make_restore_archive(dir / "srv", 5, 6, 40'000);   // folder dir/srv/a
//   zip_archive_folder(a.fixture.folder, dir / "srv" / "a.zip", "zip");  // or "bsdtar", "zip64"
//   std::string missing = stored_difference(a, root, "i1");              // "" when all is there
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_backup/testing/archive_fixture.h"

namespace vesk_backup::testing {

// An encoded AppStatus object, distinct per seed.
std::pair<vesk_base::ObjectId, std::string> decodable_object(uint32_t seed);

struct RestoreArchive {
  FixtureArchive fixture;
  std::vector<std::pair<vesk_base::ObjectId, std::string>> objects;
  std::vector<std::string> chunks;
};

// A folder archive at `serve`/a: one object pack, two chunk packs stored (method 0), chunks of
// chunk_len + i random bytes.
RestoreArchive make_restore_archive(const std::filesystem::path& serve, size_t n_objects, size_t n_chunks,
                                    size_t chunk_len, std::optional<std::string> password = std::nullopt);

// The folder's files as one ZIP at `out`, entries at its top: "zip" (zip -r -0), "bsdtar"
// (bsdtar --format zip) or "zip64" (Python's zipfile with force_zip64). False when the tool failed.
bool zip_archive_folder(const std::filesystem::path& folder, const std::filesystem::path& out, const std::string& tool);

// The stores' files of one isolate below `root`.
std::filesystem::path stored_object_file(const std::filesystem::path& root, const std::string& isolate,
                                         const vesk_base::ObjectId& id);
std::filesystem::path stored_chunk_file(const std::filesystem::path& root, const std::string& isolate,
                                        const std::string& chunk);
// Names the first object or chunk of `a` that the stores lack or hold with other bytes; empty
// when all are there. With `present_only`, only files that exist are judged.
std::string stored_difference(const RestoreArchive& a, const std::filesystem::path& root, const std::string& isolate,
                              bool present_only = false);

// With openssl: a test CA (ca.pem), a certificate it signs for each of `host` and `other_host`
// (<name>.pem, <name>.key) and a self-signed one for `host` (self.pem, self.key), in `dir`.
bool make_test_certs(const std::filesystem::path& dir, const std::string& host, const std::string& other_host);

}  // namespace vesk_backup::testing
