/*
 * Turns a clock time into the 29-character HTTP date by integer arithmetic on days since the
 * epoch. Times enter through from_system_time, which hands whole seconds to from_unix_seconds; the
 * range check there keeps the year to four digits and the name indexes valid for format.
 * fmt_http_date clamps where those two refuse, and http_date_now keeps its last text per thread.
 */
#include "vesk_async_h1/date.h"

namespace vesk_async_h1 {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

namespace {
constexpr int64_t kMaxSecs = 253402300799;
constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v below 100; a larger value gives a first character past '9'.
void two(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
}
}  // namespace

ZarvyResult<HttpDate> HttpDate::from_system_time(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before the epoch would
  // become 0 and pass.
  if (since < std::chrono::system_clock::duration::zero())
    return ZarvyError(ZarvyErrorCode::InvalidParam, "all times should be after the epoch");
  return from_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ZarvyResult<HttpDate> HttpDate::from_unix_seconds(int64_t secs) {
  if (secs < 0) return ZarvyError(ZarvyErrorCode::InvalidParam, "all times should be after the epoch");
  if (secs > kMaxSecs) return ZarvyError(ZarvyErrorCode::InvalidParam, "date must be before year 9999");
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;

  // Days relative to 2000-03-01, so that the leap day falls at the end of each cycle.
  int64_t d = days - 11017;
  // Division truncates toward zero, so a day before the base borrows a cycle: 2000-02-29 is d =
  // -1, which becomes rem 146096 with qc -1.
  int64_t qc = d / 146097, rem = d % 146097;
  if (rem < 0) {
    rem += 146097;
    --qc;
  }
  int64_t cc = rem / 36524;
  // A cycle has one day more than four times 36524, so its last day gives 146096 / 36524 = 4 and
  // must stay in century 3. The year step below treats 29 February alike.
  if (cc == 4) cc = 3;
  rem -= cc * 36524;
  int64_t q = rem / 1461;
  if (q == 25) q = 24;
  rem -= q * 1461;
  int64_t y = rem / 365;
  if (y == 4) y = 3;
  rem -= y * 365;
  int64_t year = 2000 + y + 4 * q + 100 * cc + 400 * qc;
  static constexpr int kMonthLen[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};  // Mar..Feb
  int mon = 0;
  while (rem >= kMonthLen[mon]) {
    rem -= kMonthLen[mon];
    ++mon;
  }
  // Counting from March leaves January and February in the next calendar year: mon 11 gives 14, so
  // February.
  int month = mon + 3;
  if (month > 12) {
    month -= 12;
    ++year;
  }
  // Day 11017 was a Wednesday and gives 3; day 0 gives -3, raised to 4, Thursday.
  int64_t wd = (days - 11014) % 7;
  if (wd <= 0) wd += 7;

  HttpDate out{};
  out.year = uint16_t(year);
  out.month = uint8_t(month);
  out.day = uint8_t(rem + 1);
  out.hour = uint8_t(sod / 3600);
  out.minute = uint8_t(sod / 60 % 60);
  out.second = uint8_t(sod % 60);
  out.weekday = uint8_t(wd);
  return out;
}

// Writes no terminating NUL.
void HttpDate::format(char* p) const {
  const char* w = kWeekdays[weekday - 1];
  const char* m = kMonths[month - 1];
  p[0] = w[0]; p[1] = w[1]; p[2] = w[2]; p[3] = ','; p[4] = ' ';
  two(p + 5, day);
  p[7] = ' ';
  p[8] = m[0]; p[9] = m[1]; p[10] = m[2]; p[11] = ' ';
  two(p + 12, year / 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, hour); p[19] = ':';
  two(p + 20, minute); p[22] = ':';
  two(p + 23, second);
  p[25] = ' '; p[26] = 'G'; p[27] = 'M'; p[28] = 'T';
}

std::string HttpDate::to_string() const {
  std::string s(29, ' ');
  format(s.data());
  return s;
}

std::string fmt_http_date(std::chrono::system_clock::time_point t) {
  auto d = HttpDate::from_system_time(t);
  if (!d) {
    auto secs = t.time_since_epoch() < std::chrono::system_clock::duration::zero() ? 0 : kMaxSecs;
    d = HttpDate::from_unix_seconds(secs);
  }
  return d->to_string();
}

const std::string& http_date_now() {
  thread_local int64_t formatted_second = INT64_MIN;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The reference returned stays tied to this thread's text, which a later call may overwrite.
  if (second != formatted_second) {
    text = fmt_http_date(now);
    formatted_second = second;
  }
  return text;
}

}  // namespace vesk_async_h1
