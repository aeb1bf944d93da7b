/*
 * Converts tracked positions and directions to the small code and text that a store keeps, and
 * back. Reading a position goes by its code first, which decides how the text is parsed. A text
 * that does not parse as a device id or range is logged and returned as InvalidFormat, while an
 * unknown code is only logged and becomes Unknown, so the caller still gets a value. The debug
 * strings are for messages and are not read back.
 */
#include "vesk_util/cache/tracker_cache.h"

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::cache::tracker_cache";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

// Unsigned decimal with an optional "+"; the parser's error text on failure.
ZarvyResult<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidFormat, "cannot parse integer from empty string");
  // Just one sign is dropped: "+" alone and "++1" both fail as an invalid digit, as does "-1".
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidFormat, "invalid digit found in string");
  uint64_t v = 0;
  // Remembered instead of returned at once, so that a bad character further on decides the error:
  // twenty nines followed by "x" report an invalid digit, not a number too large.
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ZarvyError(ZarvyErrorCode::InvalidFormat, "invalid digit found in string");
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d would wrap. For 18446744073709551616 the last
    // step has v = 1844674407370955161 and d = 6; the limit is 1844674407370955160, so it
    // overflows. With a last digit of 5 the limit equals v and the number just fits. A wrapped v
    // is never returned.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return ZarvyError(ZarvyErrorCode::InvalidFormat, "number too large to fit in target type");
  return v;
}

}  // namespace

std::string_view debug_name(TrackerDirection d) {
  switch (d) {
    case TrackerDirection::Unknown: return "Unknown";
    case TrackerDirection::From: return "From";
    case TrackerDirection::To: return "To";
    case TrackerDirection::Store: return "Store";
  }
  return "Unknown";
}

uint8_t to_code(TrackerDirection d) { return static_cast<uint8_t>(d); }

TrackerDirection tracker_direction_from_code(uint8_t code) {
  // The cast relies on the enumerators being exactly 0 to 3; a new direction must raise this bound
  // too.
  if (code <= 3) return static_cast<TrackerDirection>(code);
  VESK_LOG_ERROR(kTarget,
                 "unknown TrackerDirection code: {} unknown variant `{}` for enum "
                 "vesk_util::cache::tracker_cache::TrackerDirection",
                 code, code);
  return TrackerDirection::Unknown;
}

// Cuts the text at every ":", reads the first two pieces as numbers and joins the rest again as
// the path. "10:20:/x/y:z" gives "10", "20", "/x/y" and "z", hence the path "/x/y:z".
ZarvyResult<PostionFileRange> PostionFileRange::decode(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::string_view s = text;;) {
    size_t c = s.find(':');
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  // The loop stores at least one piece even for an empty text, so parts[0] exists. Parsing it
  // before counting the pieces means that "x" is reported as a bad begin, not as a missing end.
  auto begin = parse_u64(parts[0]);
  if (!begin)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "invalid range_begin string: " + std::string(parts[0]) + ", " + begin.error().msg());
  if (parts.size() < 2)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "invalid range string, range_end missing: " + std::string(text));
  auto end = parse_u64(parts[1]);
  if (!end)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                   "invalid range_end string: " + std::string(parts[1]) + ", " + end.error().msg());
  PostionFileRange r{"", *begin, *end};
  // The ":" goes back in only from the second path piece on. With no third piece, as in "5:7", the
  // path stays empty, the same result as for "5:7:".
  for (size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) r.path += ':';
    r.path += parts[i];
  }
  return r;
}

std::string PostionFileRange::debug_string() const {
  return "PostionFileRange { path: \"" + path + "\", range_begin: " + std::to_string(range_begin) +
         ", range_end: " + std::to_string(range_end) + " }";
}

std::string TrackerPostion::debug_string() const {
  // std::visit needs an overload for each alternative, so a new kind of position does not compile
  // until it is given a text here and in tracker_position_to_pair.
  struct V {
    std::string operator()(const Unknown& u) const { return "Unknown(\"" + u.text + "\")"; }
    std::string operator()(const Device& d) const { return "Device(" + d.id.to_string() + ")"; }
    std::string operator()(const File& f) const { return "File(\"" + f.path + "\")"; }
    std::string operator()(const PostionFileRange& r) const { return "FileRange(" + r.debug_string() + ")"; }
    std::string operator()(const ChunkManager&) const { return "ChunkManager"; }
  };
  return std::visit(V{}, v_);
}

std::pair<uint8_t, std::string> tracker_position_to_pair(const TrackerPostion& pos) {
  struct V {
    std::string operator()(const TrackerPostion::Unknown& u) const { return u.text; }
    std::string operator()(const TrackerPostion::Device& d) const { return d.id.to_string(); }
    std::string operator()(const TrackerPostion::File& f) const { return f.path; }
    std::string operator()(const PostionFileRange& r) const {
      // The path goes last because it alone may hold ":"; decode can then split off the two
      // numbers without any escaping.
      return std::to_string(r.range_begin) + ":" + std::to_string(r.range_end) + ":" + r.path;
    }
    std::string operator()(const TrackerPostion::ChunkManager&) const { return "ChunkManager"; }
  };
  // The code is the variant's index, so the order of the alternatives is part of the stored
  // format: reordering them would change what existing rows mean.
  return {pos.code(), std::visit(V{}, pos.value())};
}

ZarvyResult<TrackerPostion> tracker_position_from_pair(uint8_t code, std::string_view text) {
  switch (code) {
    case 0: return TrackerPostion(TrackerPostion::Unknown{std::string(text)});
    case 1: {
      auto id = vesk_base::DeviceId::from_str(text);
      if (!id)
        return vesk_base::logged_error(
            kTarget, ZarvyErrorCode::InvalidFormat,
            "invalid device_id string: " + std::string(text) + ", " + id.error().to_string());
      return TrackerPostion(TrackerPostion::Device{*id});
    }
    case 2: return TrackerPostion(TrackerPostion::File{std::string(text)});
    case 3: {
      // decode has already logged a failure, so it is passed on as it is.
      VESK_TRY(PostionFileRange r, PostionFileRange::decode(text));
      return TrackerPostion(std::move(r));
    }
    // The text is ignored, whatever it holds.
    case 4: return TrackerPostion(TrackerPostion::ChunkManager{});
    default:
      VESK_LOG_ERROR(kTarget, "unknown TrackerPostion code: {}", code);
      // The text survives but the code does not: (9, "abc") reads as Unknown and would be written
      // back as (0, "abc").
      return TrackerPostion(TrackerPostion::Unknown{std::string(text)});
  }
}

}  // namespace vesk_util
