// The one owner of a file descriptor: closes it when it goes, unless released first.
//
//   UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return error_from_errno(errno, "open " + path.string());
//   ::read(fd.get(), buf, n);
//   if (fd.close() != 0) return error_from_errno(errno, "close");   // a late write error shows here
#pragma once

#include <unistd.h>

#include <utility>

namespace vesk_base {

// Holds -1 when empty. Movable, not copyable; never closes a descriptor twice.
class UniqueFd {
 public:
  constexpr UniqueFd() noexcept = default;
  constexpr explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its close's failure is lost) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and gives close's own result (0, or -1 with errno set); empty afterwards.
  // For writers, where a delayed write error shows only here. 0 when already empty.
  int close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk_base
