/*
 * Turns half-block text into module rows, then enlarges them into a binary PGM image that zbarimg
 * reads. Any step that fails gives nullopt, so a caller cannot tell a bad drawing from a failed
 * decode.
 */
#include "qor_installer/testing/qr_reader.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace qor_installer::testing {

// Each text line yields two rows: "▀█" gives true, true for the upper one and false, true for the
// lower.
std::optional<std::vector<std::vector<bool>>> modules_from_dense(std::string_view text) {
  std::vector<std::vector<bool>> rows;
  size_t width = 0;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      // Each block character is three bytes in UTF-8; one cut short by the line's end matches none
      // and is refused.
      std::string_view g = line.substr(i, 3);
      if (g == "\u2588") {
        top.push_back(true);
        bottom.push_back(true);
      } else if (g == "\u2580") {
        top.push_back(true);
        bottom.push_back(false);
      } else if (g == "\u2584") {
        top.push_back(false);
        bottom.push_back(true);
      } else {
        return std::nullopt;
      }
      i += 3;
    }
    if (rows.empty()) width = top.size();
    // A final line feed leaves an empty last line, which fails here unless the first line was
    // empty too.
    if (top.size() != width) return std::nullopt;
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

std::optional<std::string> zbar_decode(std::string_view dense_text, const std::filesystem::path& dir) {
  auto rows = modules_from_dense(dense_text);
  if (!rows || rows->empty()) return std::nullopt;
  constexpr size_t kScale = 4;
  const size_t w = (*rows)[0].size() * kScale;
  const size_t h = rows->size() * kScale;
  const std::filesystem::path image = dir / "qr.pgm";
  {
    // The inner scope closes the stream, so the pixels are written out before zbarimg opens the
    // file.
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    // Dividing by kScale repeats each module over 4 by 4 pixels: pixels 4 to 7 all come from
    // module 1.
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) out.put((*rows)[y / kScale][x / kScale] ? char(0) : char(255));
    }
  }
  const std::string cmd = "zbarimg --raw -q '" + image.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  // A shell that cannot find zbarimg exits with 127, so that also ends here.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();  // zbarimg ends each result with one
  return out;
}

}  // namespace qor_installer::testing
