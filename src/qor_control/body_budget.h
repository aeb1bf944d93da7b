// The memory that request bodies being read may hold at once, across every listener of the
// bind service: a lease per body, taken before its first byte is read and given back when the
// handler is done with it. A neighbour holding hundreds of half-sent bodies then pins the
// budget, not the device's memory; past it a request is refused and can be tried again.
//
//   auto budget = std::make_shared<BodyBudget>(16 << 20);
//   std::optional<BodyBudget::Lease> lease = budget->take(4096);
//   if (!lease) return text_answer("...", 503);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qor_control {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : left_(bytes) {}

  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        give_back();
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
      }
      return *this;
    }
    ~Lease() { give_back(); }

   private:
    friend class BodyBudget;
    Lease(BodyBudget* b, uint64_t n) : budget_(b), bytes_(n) {}
    void give_back() {
      if (budget_) budget_->left_.fetch_add(bytes_, std::memory_order_relaxed);
      budget_ = nullptr;
    }
    BodyBudget* budget_;
    uint64_t bytes_;
  };

  // `bytes` of the budget, leaving at least `keep` of it, or nullopt when that much is not left.
  // The budget must outlive the lease.
  std::optional<Lease> take(uint64_t bytes, uint64_t keep = 0) {
    uint64_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes || left - bytes < keep) return std::nullopt;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return Lease(this, bytes);
  }
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

// What the bind service gives request bodies: 8 MiB across all listeners, two thousand times
// what a bind takes.
inline constexpr uint64_t kBodyBudget = 8 * 1024 * 1024;
// A body of this size at most (a real bind's is smaller) may take the last of the budget; larger
// ones leave kSmallBodyReserve to them, so bodies held by a neighbour never keep the owner's
// bind out.
inline constexpr uint64_t kSmallBody = 4 * 1024;
inline constexpr uint64_t kSmallBodyReserve = 1024 * 1024;

}  // namespace qor_control
