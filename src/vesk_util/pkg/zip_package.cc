/*
 * Lists the visible files of a folder and hashes their contents as one stream. load walks the tree
 * with an explicit stack and leaves a sorted list; calc_hash feeds those files in that order to a
 * single SHA-256. Nothing marks the border between files, so "ab" and "c" in two files hash like
 * "abc" in one. load returns nothing itself: its first error is stored, and calc_hash reports it.
 */
#include "vesk_util/pkg/zip_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/base/utf8.h"
#include "vesk_base/crypto/sha2.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::pkg::zip_package";

// A name that starts with a dot but is not valid UTF-8 does not count as hidden, so it enters the
// hash.
bool hidden(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return !name.empty() && name[0] == '.' && vesk_base::is_valid_utf8(name);
}

}  // namespace

std::string package_hash_text(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // The high digit is written only when it is not zero: 0x0D gives "D", 0xA0 gives "A0" and 0x00
    // gives "0".
    if (b >= 0x10) out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

void ZipPackage::load(const std::filesystem::path& folder) {
  if (!all_.empty()) vesk_fatal("ZipPackage::load called twice");
  root_ = folder;
  std::filesystem::path start = folder;
  if (!start.has_filename()) start = start.parent_path();  // "pkg/" names the folder pkg
  // A hidden root leaves the list empty without an error, so calc_hash then gives the hash of no
  // bytes.
  if (hidden(start)) return;

  // Depth first, links never followed, so a link cycle cannot be entered.
  std::vector<std::filesystem::path> stack{folder};
  while (!stack.empty()) {
    std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    // Reports on a link itself, not its target, so a link to a folder fails the directory test
    // below and is listed like a file.
    auto st = std::filesystem::symlink_status(dir, ec);
    // The first error is kept and the walk goes on, so a later failure cannot replace the cause
    // that calc_hash reports.
    if (ec && !load_error_) {
      load_error_ = "read dir error! dir=" + dir.string() + ", err=" + ec.message();
      VESK_LOG_ERROR(kTarget, "{}", *load_error_);
    }
    if (!std::filesystem::is_directory(st)) {
      if (!ec && std::filesystem::exists(st)) all_.push_back(dir);
      continue;
    }
    std::vector<std::filesystem::path> children;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      // Dropping a hidden folder here leaves out everything below it, since it never reaches the
      // stack.
      if (!hidden(it->path())) children.push_back(it->path());
    }
    if (ec && !load_error_) {
      load_error_ = "read dir error! dir=" + dir.string() + ", err=" + ec.message();
      VESK_LOG_ERROR(kTarget, "{}", *load_error_);
    }
    // Pushed in reverse, so the stack hands them back in the order the directory gave them.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  // path comparison is component by component, each as bytes.
  std::stable_sort(all_.begin(), all_.end());
}

vesk_base::ZarvyResult<std::string> ZipPackage::calc_hash() {
  if (load_error_) return vesk_base::ZarvyError::from_text(*load_error_);
  vesk_base::Sha256 sha;
  std::array<uint8_t, 64 * 1024> buf;
  for (const auto& path : all_) {
    const vesk_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      std::string msg = "open file error! file=" + path.string() + ", err=" + std::error_code(errno, std::generic_category()).message();
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return vesk_base::ZarvyError::from_text(std::move(msg));
    }
    while (true) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      // A read interrupted by a signal is tried again and does not fail the hash.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string msg = "read file error! file=" + path.string() + ", err=" + std::error_code(errno, std::generic_category()).message();
        VESK_LOG_ERROR(kTarget, "{}", msg);
        return vesk_base::ZarvyError::from_text(std::move(msg));
      }
      if (n == 0) break;
      sha.input(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
  }
  std::string text = package_hash_text(std::move(sha).fixed_result());
  // Set only on success, so hash() stays empty after a failed first call.
  hash_ = text;
  return text;
}

}  // namespace vesk_util
