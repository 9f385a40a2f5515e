#include "zema/format/dates.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "zema/base/error.h"
#include "zema/base/number_text.h"

namespace zema::format {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr int kMinFileYear = 1900;
constexpr int kMaxFileYear = 2199;

bool is_digit(char c) { return c >= '0' && c <= '9'; }


std::optional<sys_days> file_day(int y, int m, int d) {
  if (y < kMinFileYear || y > kMaxFileYear) return std::nullopt;
  return civil_day(y, m, d);
}

std::optional<sys_days> file_day_of_year(int y, int doy) {
  if (y < kMinFileYear || y > kMaxFileYear) return std::nullopt;
  const bool leap = std::chrono::year{y}.is_leap();
  if (doy < 1 || doy > (leap ? 366 : 365)) return std::nullopt;
  return sys_days{std::chrono::year{y} / 1 / 1} + days{doy - 1};
}

[[noreturn]] void bad_iso(std::string_view text) {
  throw ValueError("Invalid ISO-8601 date-time: " + py_quote(std::string(text)) +
                   "; expected YYYY-MM-DD with an optional THH[:MM[:SS[.ffffff]]] and offset.");
}

[[noreturn]] void bad_naive_iso(std::string_view text) {
  throw ValueError("Invalid date-time text " + py_quote(std::string(text)) +
                   "; expected YYYY-MM-DD, optionally with THH[:MM[:SS[.fff|.ffffff]]] and a "
                   "zone.");
}

// Bytes of the UTF-8 character that starts with `lead`; 1 for anything that is not a lead.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Reads "HH[:MM[:SS[.f]]]" at `pos` (or the offset form "HH[[:]MM[[:]SS[.f]]]" when
// `offset`), advancing `pos`. nullopt when the text there is not of that form.
std::optional<microseconds> time_of_day(std::string_view s, size_t& pos, bool offset) {
  const int hh = fixed_digits(s, pos, 2);
  if (hh < 0 || hh > 23) return std::nullopt;
  microseconds t = hours{hh};
  pos += 2;
  for (int part = 0; part < 2; ++part) {
    if (pos == s.size()) return t;
    const bool colon = s[pos] == ':';
    // An offset may leave out its colons ("+0130"); a time of day may not.
    if (!colon && !(offset && is_digit(s[pos]))) return t;
    const int v = fixed_digits(s, pos + (colon ? 1 : 0), 2);
    if (v < 0 || v > 59) return std::nullopt;
    t += part == 0 ? microseconds{minutes{v}} : microseconds{seconds{v}};
    pos += colon ? 3 : 2;
  }
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int64_t us = 0;
    size_t n = 0;
    for (; pos < s.size() && is_digit(s[pos]); ++pos, ++n) {
      if (n < 6) us = us * 10 + (s[pos] - '0');
    }
    if (n == 0 || n > 9) return std::nullopt;
    for (size_t k = n; k < 6; ++k) us *= 10;
    t += microseconds{us};
  }
  return t;
}

// The time of day that follows a file name's calendar date at `pos`: "T" (or "t") and
// HHMM, HHMMSS, HH:MM or HH:MM:SS, its digits bounded by a non-digit. nullopt when there is
// none or it names no time of day, and the name is then dated by the day.
std::optional<seconds> name_time_of_day(std::string_view name, size_t pos) {
  if (pos >= name.size() || (name[pos] != 'T' && name[pos] != 't')) return std::nullopt;
  const size_t p = pos + 1;
  size_t run = 0;
  while (p + run < name.size() && is_digit(name[p + run])) ++run;
  // Two digits that end where the next character is not a digit, at `at`.
  const auto pair_at = [&](size_t at) {
    const bool bounded = at + 2 >= name.size() || !is_digit(name[at + 2]);
    return bounded ? fixed_digits(name, at, 2) : -1;
  };
  int hh = -1, mm = -1, ss = 0;
  if (run == 4 || run == 6) {
    hh = fixed_digits(name, p, 2);
    mm = fixed_digits(name, p + 2, 2);
    if (run == 6) ss = fixed_digits(name, p + 4, 2);
  } else if (run == 2 && p + 3 < name.size() && name[p + 2] == ':') {
    hh = fixed_digits(name, p, 2);
    mm = pair_at(p + 3);
    if (mm >= 0 && p + 6 < name.size() && name[p + 5] == ':') ss = std::max(0, pair_at(p + 6));
  }
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss > 59) return std::nullopt;
  return hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace

std::optional<sys_days> civil_day(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

double normalize_time(TimePoint t, TimePoint start, TimePoint end) {
  const auto span = (end - start).count();
  if (span == 0) return 0.0;
  return static_cast<double>((t - start).count()) / static_cast<double>(span);
}

TimePoint parse_iso_datetime(std::string_view s) {
  const int y = fixed_digits(s, 0, 4);
  const int mo = fixed_digits(s, 5, 2);
  const int d = fixed_digits(s, 8, 2);
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') bad_iso(s);
  const std::optional<sys_days> day = civil_day(y, mo, d);
  if (!day) bad_iso(s);
  TimePoint tp{*day};
  size_t pos = 10;
  if (pos == s.size()) return tp;
  // Any one character separates the date from the time of day, as Python's fromisoformat
  // takes it; a digit there would make "2021-03-0412" read as a date and an hour.
  if (is_digit(s[pos])) bad_iso(s);
  pos += utf8_length(static_cast<unsigned char>(s[pos]));
  const std::optional<microseconds> time = time_of_day(s, pos, /*offset=*/false);
  if (!time) bad_iso(s);
  tp += *time;
  if (pos == s.size()) return tp;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return tp;
  if (s[pos] != '+' && s[pos] != '-') bad_iso(s);
  const int sign = s[pos] == '+' ? 1 : -1;
  ++pos;
  const std::optional<microseconds> offset = time_of_day(s, pos, /*offset=*/true);
  if (!offset || pos != s.size()) bad_iso(s);
  // The text shows local time at the offset; UTC is local time minus the offset.
  return tp - sign * *offset;
}

TimePoint parse_naive_iso(std::string_view text) {
  std::string s(text);
  if (s.find('T') == std::string::npos) {
    const size_t blank = s.find(' ');
    if (blank != std::string::npos) s[blank] = 'T';
  }
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
  } else if (s.size() > 10 && s.find('+', 10) != std::string::npos) {
    s.resize(s.find('+', 10));
  } else if (s.size() > 11 && s.find('-', 11) != std::string::npos) {
    s.resize(s.rfind('-'));
  }
  const int y = fixed_digits(s, 0, 4);
  const int mo = fixed_digits(s, 5, 2);
  const int d = fixed_digits(s, 8, 2);
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') bad_naive_iso(text);
  const std::optional<sys_days> day = civil_day(y, mo, d);
  if (!day) bad_naive_iso(text);
  TimePoint tp{*day};
  if (s.size() == 10) return tp;
  size_t pos = 10 + utf8_length(static_cast<unsigned char>(s[10]));
  // Hour, then up to two ":NN" fields, then a fraction of exactly 3 or 6 digits.
  const int hh = fixed_digits(s, pos, 2);
  if (hh < 0 || hh > 23) bad_naive_iso(text);
  tp += hours{hh};
  pos += 2;
  int fields = 0;
  for (; fields < 2 && pos < s.size() && s[pos] == ':'; ++fields) {
    const int v = fixed_digits(s, pos + 1, 2);
    if (v < 0 || v > 59) bad_naive_iso(text);
    tp += fields == 0 ? microseconds{minutes{v}} : microseconds{seconds{v}};
    pos += 3;
  }
  if (pos < s.size()) {
    if (s[pos] != '.' || fields != 2) bad_naive_iso(text);
    const size_t n = s.size() - pos - 1;
    if (n != 3 && n != 6) bad_naive_iso(text);
    const int frac = fixed_digits(s, pos + 1, n);
    if (frac < 0) bad_naive_iso(text);
    tp += microseconds{n == 3 ? frac * 1000 : frac};
  }
  return tp;
}

std::optional<TimePoint> extract_date_from_filename(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < name.size() && is_digit(name[j])) ++j;
    const size_t run = j - i;
    std::optional<sys_days> day;
    size_t date_end = j;  // where a time of day may follow a calendar date
    if (run == 4 && j + 6 <= name.size() && (name[j] == '-' || name[j] == '_') &&
        name[j + 3] == name[j] && (j + 6 == name.size() || !is_digit(name[j + 6]))) {
      const int m = fixed_digits(name, j + 1, 2);
      const int d = fixed_digits(name, j + 4, 2);
      if (m >= 0 && d >= 0) day = file_day(fixed_digits(name, i, 4), m, d);
      date_end = j + 6;
    } else if (run == 8) {
      day = file_day(fixed_digits(name, i, 4), fixed_digits(name, i + 4, 2),
                     fixed_digits(name, i + 6, 2));
    } else if (run == 7) {
      // A day of year keeps to the day: product names such as HLS's carry an acquisition
      // time after it that callers have always dated by the day.
      day = file_day_of_year(fixed_digits(name, i, 4), fixed_digits(name, i + 4, 3));
      if (day) return TimePoint{*day};
    }
    if (day) return TimePoint{*day} + name_time_of_day(name, date_end).value_or(seconds{0});
    i = j;
  }
  return std::nullopt;
}

std::string timestamp_text(TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace zema::format
