// Reading a QR code drawn as terminal text back: into its module rows, and through a real QR
// decoder (zbarimg from zbar-tools) from an image made of those rows.
//
//   auto rows = modules_from_dense(qr_text);              // rows[y][x]: dark
//   auto data = zbar_decode(qr_text, work_dir);           // the text the code holds
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_installer::testing {

// The module rows of a dense drawing (two rows per line: " ", "▄", "▀", "█"); nullopt when the
// text holds another character or lines of unequal width.
std::optional<std::vector<std::vector<bool>>> modules_from_dense(std::string_view text);

// Draws the rows as a grey-scale image in `dir` and decodes it with zbarimg; nullopt when the
// drawing does not parse or zbarimg finds no code.
std::optional<std::string> zbar_decode(std::string_view dense_text, const std::filesystem::path& dir);

}  // namespace qor_installer::testing
