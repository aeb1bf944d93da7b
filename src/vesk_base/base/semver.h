// Semantic versions (Semantic Versioning 2.0.0) and version requirements: the one parser and
// matcher of the system, used for app versions and the daemon's service versions.
//
//   VESK_TRY(SemVer v, SemVer::parse("1.2.3-beta.2+build.7"));
//   VESK_TRY(SemVerReq req, SemVerReq::parse(">=1.2, <2"));
//   bool ok = req.matches(v);   // false: a pre-release needs a comparator that opts in
//   std::string fixed = SemVerHelper::fix_semver("1.0.0.51");   // "1.0.51"
//
// Versions: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build metadata
// after "+"; numbers and numeric pre-release identifiers are decimal without leading zeros and
// fit 64 bits; identifiers are non-empty runs of [0-9A-Za-z-]; nothing else (no white space, no
// "v" prefix). Order is precedence: numbers numerically, a pre-release below its release,
// pre-release identifiers numeric below alphanumeric, numeric ones numerically, alphanumeric ones
// by ASCII, a shorter list below a longer one with the same start; build metadata plays no part.
//
// Requirements: one or more comparators separated by commas, all of which must hold. A comparator
// is an optional operator (=, >, >=, <, <=, ~ or ^) and MAJOR[.MINOR[.PATCH[-PRE]]] where a
// wildcard (*, x or X) may stand for a number and every number after it; no operator means ^, or
// = when a wildcard is written (1.2.* is =1.2). Missing or wild numbers leave the whole range
// they span open: =1.2 is >=1.2.0, <1.3.0; >1.2 is >=1.3.0; <=1 is
// <2.0.0; ~1.2.3 is >=1.2.3, <1.3.0; ^1.2.3 is >=1.2.3, <2.0.0; ^0.2.3 is >=0.2.3, <0.3.0; ^0.0.3
// is =0.0.3; a bare * matches every release. A version with a pre-release matches only when some
// comparator names its MAJOR.MINOR.PATCH together with a pre-release, so * and ^1.0 never match
// 1.1.0-beta while >=1.1.0-beta does.
//
// Texts come from the chain and from configuration files, so both parsers refuse texts longer
// than kSemVerMaxText / kSemVerReqMaxText bytes and numbers that overflow, with InvalidFormat and
// a message that says what is wrong and where.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_base {

inline constexpr size_t kSemVerMaxText = 256;
inline constexpr size_t kSemVerReqMaxText = 1024;
inline constexpr size_t kSemVerReqMaxComparators = 32;

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by "."; empty when there is none
  std::string build;  // build metadata joined by "."; empty when there is none

  [[nodiscard]] static ZarvyResult<SemVer> parse(std::string_view text);

  // MAJOR.MINOR.PATCH, then "-" pre and "+" build when present; parse gives the value back.
  std::string to_string() const;
  bool is_prerelease() const { return !pre.empty(); }

  // Equality of every field, build metadata included; see precedence() for the order.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The Semantic Versioning precedence of two versions (build metadata ignored, hence weak).
std::weak_ordering precedence(const SemVer& a, const SemVer& b);

enum class SemVerOp : uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator of a requirement. Wildcard is a bare * (or x, X) whatever operator stood before
// it; minor and patch are absent when missing or wild; pre is set only with all three numbers.
struct SemVerComparator {
  SemVerOp op = SemVerOp::Caret;
  uint64_t major = 0;
  std::optional<uint64_t> minor;
  std::optional<uint64_t> patch;
  std::string pre;

  bool matches(const SemVer& v) const;  // the range alone, without the pre-release rule
  std::string to_string() const;
  friend bool operator==(const SemVerComparator&, const SemVerComparator&) = default;
};

class SemVerReq {
 public:
  [[nodiscard]] static ZarvyResult<SemVerReq> parse(std::string_view text);

  // Every comparator holds and, for a pre-release, some comparator opts in (see above).
  bool matches(const SemVer& v) const;
  const std::vector<SemVerComparator>& comparators() const { return comparators_; }
  // The comparators joined by ", ", each with its operator; parse gives the value back.
  std::string to_string() const;
  friend bool operator==(const SemVerReq&, const SemVerReq&) = default;

 private:
  std::vector<SemVerComparator> comparators_;
};

struct SemVerHelper {
  // Turns a four-number version into three by dropping the third number: 1.0.0.51 is 1.0.51,
  // 2.3.4.5-beta-1 is 2.3.5-beta-1. Any other text comes back unchanged; nothing is validated.
  static std::string fix_semver(std::string_view text);
};

}  // namespace vesk_base
