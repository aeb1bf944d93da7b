#include "vesk_async_h1/chunked/parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "vesk_async_h1/http/head_parser.h"
#include "vesk_async_h1/http/url.h"
#include "vesk_async_h1/internal/text.h"
#include "vesk_async_h1/internal/thread_kept.h"
#include "vesk_base/base/fatal.h"

namespace vesk_async_h1 {

namespace {
constexpr size_t kTrailerBufSize = 8192;
constexpr size_t kTrailerSlots = 16;
// The blocks of trailer sections that spanned calls, kept for the next ones on the thread.
using KeptSections = internal::ThreadKept<std::unique_ptr<char[]>, 4>;
constexpr std::string_view kEof = "Unexpected EOF when decoding chunked data";

// The failures' messages are written from views, never built as texts first: with the storage
// of an earlier error, a failure allocates nothing.
[[gnu::cold]] ZarvyError eof_error() { return ZarvyError(ZarvyErrorCode::UnexpectedEof, kEof); }
[[gnu::cold]] ZarvyError unexpected(uint8_t byte, std::string_view expected) {
  static constexpr std::string_view kStart = "Unexpected byte ";
  static constexpr std::string_view kMid = "; expected ";
  char msg[64];
  char* w = std::copy(kStart.begin(), kStart.end(), msg);
  // The byte in decimal, without leading zeros.
  if (byte >= 100) *w++ = char('0' + byte / 100);
  if (byte >= 10) *w++ = char('0' + byte / 10 % 10);
  *w++ = char('0' + byte % 10);
  w = std::copy(kMid.begin(), kMid.end(), w);
  const size_t n = std::min(expected.size(), size_t(msg + sizeof msg - w));
  w = std::copy_n(expected.begin(), n, w);
  return ZarvyError(ZarvyErrorCode::InvalidData, std::string_view(msg, size_t(w - msg)));
}
[[gnu::cold]] ZarvyError overflow() { return ZarvyError(ZarvyErrorCode::InvalidData, "Chunk size overflowed 64 bits"); }

// A decode step's failures, built out of line straight into its result: the hot calls keep a
// small frame.
using Step = ZarvyResult<ChunkedParser::Progress>;
[[gnu::cold, gnu::noinline]] Step eof_step() { return eof_error(); }
[[gnu::cold, gnu::noinline]] Step unexpected_step(uint8_t byte, std::string_view expected) {
  return unexpected(byte, expected);
}
[[gnu::cold, gnu::noinline]] Step overflow_step() { return overflow(); }

// The value of each byte as a hex digit, -1 for other bytes: one look-up per size byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t[c] = int8_t(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = int8_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = int8_t(c - 'A' + 10);
    else t[c] = -1;
  }
  return t;
}();

// Whether a line feed in `fresh`, the bytes that follow `held` in a section, ends an empty line
// ("\n" or "\r\n" standing alone): the only place a header block can end. Line feeds are found
// by memchr, so a long line costs no step per byte.
bool ends_empty_line(std::string_view held, std::string_view fresh) {
  const char* const begin = fresh.data();
  const char* const stop = begin + fresh.size();
  for (const char* at = begin; at != stop; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', size_t(stop - at)));
    if (!at) return false;
    // The two bytes before the line feed come from the held ones where it is near the start.
    const size_t offset = held.size() + size_t(at - begin);  // the line feed's place
    if (offset == 0) return true;
    const char prev = at != begin ? at[-1] : held.back();
    if (prev == '\n') return true;
    if (prev != '\r') continue;
    if (offset == 1) return true;
    const char prev2 = at - begin >= 2 ? at[-2] : held[offset - 2];
    if (prev2 == '\n') return true;
  }
  return false;
}

// Each byte as percent-encoding writes it: the byte itself or its three-character escape. Taken
// from `percent_encode_all` once, so the two cannot differ; a value is then encoded by
// look-ups alone.
struct PercentForm {
  char text[3];
  uint8_t len;
};
const std::array<PercentForm, 256> kPercentForms = [] {
  std::array<PercentForm, 256> t{};
  for (int b = 0; b < 256; ++b) {
    char byte = char(b);
    std::string form = percent_encode_all(std::string_view(&byte, 1));
    if (form.size() != 1 && form.size() != 3) vesk_fatal("percent-encoding gave a form of an unexpected length");
    std::memcpy(t[b].text, form.data(), form.size());
    t[b].len = uint8_t(form.size());
  }
  return t;
}();
// U+FFFD, which takes the place of a byte that is not valid UTF-8, percent-encoded.
constexpr std::string_view kReplacementEncoded = "%EF%BF%BD";

// A trailer value as the header map keeps it: ASCII as is, other text percent-encoded (as in
// heads) after each byte that is not valid UTF-8 is replaced by U+FFFD, which is what
// `percent_encode_all(utf8_lossy(raw))` gives, in one pass into `scratch`.
std::string_view trailer_value(std::string_view raw, std::string& scratch) {
  if (Headers::is_ascii(raw)) return raw;
  scratch.resize(raw.size() * kReplacementEncoded.size());
  char* const start = scratch.data();
  char* w = start;
  internal::utf8_walk(
      raw,
      [&](std::string_view valid) {
        for (char c : valid) {
          // Three bytes are always written, so no branch picks between the forms.
          const PercentForm& f = kPercentForms[uint8_t(c)];
          std::memcpy(w, f.text, 3);
          w += f.len;
        }
      },
      [&] {
        std::memcpy(w, kReplacementEncoded.data(), kReplacementEncoded.size());
        w += kReplacementEncoded.size();
      });
  return std::string_view(start, size_t(w - start));
}
}  // namespace

// Out of line: its field slots make a large frame, which the calls that only gather the section
// should not set up.
[[gnu::noinline]] ZarvyResult<ChunkedParser::Progress> ChunkedParser::parse_trailers(std::string_view section,
                                                                                    size_t held_before, bool last,
                                                                                    size_t used_before) {
  // Slots left unset until the parser writes them: clearing them would cost more than parsing
  // a short section.
  alignas(HeadField) std::byte storage[sizeof(HeadField) * kTrailerSlots];
  const std::span<HeadField> slots(std::launder(reinterpret_cast<HeadField*>(storage)), kTrailerSlots);
  std::span<HeadField> fields;
  ParseResult r = parse_header_block(section, slots, fields);
  if (r.status == ParseStatus::Error) {
    held_len_ = held_before;  // a failure leaves the state as it was
    return ZarvyError(ZarvyErrorCode::InvalidData, r.error);
  }
  if (r.status == ParseStatus::Partial) {
    if (last) {
      held_len_ = held_before;
      return eof_error();
    }
    if (held_before == 0) hold(section);                         // it was parsed in the caller's bytes
    return Progress{used_before + section.size() - held_before, 0};  // all of what this call took
  }
  // A repeated name keeps its last value.
  Headers trailers;
  std::string scratch;  // the encoded form of a value other than ASCII, until the map copies it
  for (const HeadField& f : fields) trailers.insert(f.name, trailer_value(f.value, scratch));
  release_held();
  trailers_ = std::move(trailers);
  state_ = State::Finished;
  return Progress{used_before + r.consumed - held_before, 0};
}

ZarvyResult<ChunkedParser::Progress> ChunkedParser::decode(ByteSpan in, MutByteSpan out, bool end) {
  const uint8_t* const begin = in.data();
  const uint8_t* const stop = begin + in.size();
  const uint8_t* p = begin;
  auto progress = [&](size_t produced) { return Progress{size_t(p - begin), produced}; };
  // The input ran out inside the framing: more is needed, unless the data ended.
  auto wait = [&]() -> Step {
    if (end) return eof_step();
    return progress(0);
  };
  for (;;) {
    switch (state_) {
      case State::ChunkSize: {
        // A size line's digits are taken in one run, one table look-up per byte; the line's
        // CR LF and the CR LF after a chunk's data fall through to the next step without
        // looking at the state again.
        uint64_t size = chunk_size_;
        int d;
        while (p != stop && (d = kHexValue[*p]) >= 0) {
          if (size >> 60) {
            chunk_size_ = size;
            return overflow_step();
          }
          size = size << 4 | uint64_t(d);
          ++p;
        }
        chunk_size_ = size;
        if (p == stop) return wait();
        if (*p != '\r') return unexpected_step(*p, "hex digit or CR");
        ++p;
        state_ = State::ChunkSizeLf;
        [[fallthrough]];
      }
      case State::ChunkSizeLf:
        if (p == stop) return wait();
        if (*p != '\n') return unexpected_step(*p, "LF");
        ++p;
        if (chunk_size_ != 0) {
          state_ = State::ChunkBody;
        } else {
          held_len_ = 0;
          state_ = State::Trailers;
        }
        break;
      case State::ChunkBody: {
        // As much of the chunk as both sides hold, in one copy.
        if (out.empty()) return progress(0);
        if (p == stop) return wait();
        size_t n = size_t(stop - p);
        if (n > out.size()) n = out.size();
        if (n > chunk_size_) n = size_t(chunk_size_);
        std::memcpy(out.data(), p, n);
        p += n;
        chunk_size_ -= n;
        if (chunk_size_ == 0) state_ = State::ChunkBodyCr;
        return progress(n);
      }
      case State::ChunkBodyCr:
        if (p == stop) return wait();
        if (*p != '\r') return unexpected_step(*p, "CR");
        ++p;
        state_ = State::ChunkBodyLf;
        [[fallthrough]];
      case State::ChunkBodyLf:
        if (p == stop) return wait();
        if (*p != '\n') return unexpected_step(*p, "LF");
        ++p;
        state_ = State::ChunkSize;
        break;
      case State::Trailers: {
        if (p == stop) {
          if (!end) return progress(0);
          if (held_len_ != 0) return eof_step();
          // The data ended right after the last chunk's size line: no trailers.
          trailers_.emplace();
          state_ = State::Finished;
          return progress(0);
        }
        // Only the section's own bytes count as used; it holds at most its bound.
        const size_t held_before = held_len_;
        const size_t room = kTrailerBufSize - held_before;
        const size_t take = size_t(stop - p) < room ? size_t(stop - p) : room;
        const std::string_view fresh(reinterpret_cast<const char*>(p), take);
        // No byte can follow: the data ended, or the bound is reached.
        const bool last = end || held_before + take == kTrailerBufSize;
        // A section can only end at an empty line: before one arrives, parsing again would
        // only find it incomplete again, so a client sending a line (or a byte) at a time
        // would make it quadratic. A malformed line is then found when the section ends, the
        // data ends or the bound is reached.
        if (!last && !ends_empty_line(held(), fresh)) {
          hold(fresh);
          p += take;
          return progress(0);
        }
        // The usual case, a section that came whole, is parsed where it lies.
        if (held_before == 0) return parse_trailers(fresh, 0, last, size_t(p - begin));
        hold(fresh);
        return parse_trailers(held(), held_before, last, size_t(p - begin));
      }
      case State::Finished:
        return progress(0);
    }
  }
}

ChunkedParser::~ChunkedParser() { release_held(); }

void ChunkedParser::hold(std::string_view bytes) {
  if (!held_ && !KeptSections::take(held_)) held_ = std::make_unique_for_overwrite<char[]>(kTrailerBufSize);
  std::memcpy(held_.get() + held_len_, bytes.data(), bytes.size());
  held_len_ += bytes.size();
}

void ChunkedParser::release_held() noexcept {
  if (held_ && !KeptSections::give(std::move(held_))) held_.reset();
  held_len_ = 0;
}

void ChunkedParser::data_taken(size_t n) {
  if (state_ != State::ChunkBody || n == 0 || n > chunk_size_) vesk_fatal("chunk data taken beyond the chunk");
  chunk_size_ -= n;
  if (chunk_size_ == 0) state_ = State::ChunkBodyCr;
}

size_t chunk_data_budget(size_t len) {
  if (len < 6) {
    std::string msg = "buffers of length " + std::to_string(len) +
                      " are too small for this implementation. if this is a problem for you, "
                      "please open an issue";
    vesk_fatal(msg);
  }
  double avail = double(len - 4);
  double budget = avail - std::ceil(std::log2(avail) / 4.0);
  return budget > 0 ? size_t(budget) : 0;
}

size_t frame_chunk(MutByteSpan buf, size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char line[20];
  size_t ll = 0;
  char rev[16];
  size_t k = 0;
  size_t v = n;
  do {
    rev[k++] = kHex[v & 15];
    v >>= 4;
  } while (v);
  while (k) line[ll++] = rev[--k];
  line[ll++] = '\r';
  line[ll++] = '\n';
  if (ll + n + 2 > buf.size()) vesk_fatal("chunk frame larger than its buffer");
  std::memmove(buf.data() + ll, buf.data(), n);
  std::memcpy(buf.data(), line, ll);
  buf[ll + n] = '\r';
  buf[ll + n + 1] = '\n';
  return ll + n + 2;
}

}  // namespace vesk_async_h1
