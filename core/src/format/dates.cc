#include "zema/format/dates.h"

#include <fmt/format.h>

#include <algorithm>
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

// ---- field scanners, shared by every rule ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_nonzero_digit(char c) { return c >= '1' && c <= '9'; }

// The character at `pos`, or NUL past the end (no scanner looks for a NUL).
char at(std::string_view s, size_t pos) { return pos < s.size() ? s[pos] : '\0'; }

// Value of exactly `n` digits at `pos`, advancing past them, or -1.
int take_digits(std::string_view s, size_t& pos, size_t n) {
  const int v = fixed_digits(s, pos, n);
  if (v >= 0) pos += n;
  return v;
}

// One or two digits at `pos`, as many as stand there, advancing past them, or -1.
int take_short_digits(std::string_view s, size_t& pos) {
  if (!is_digit(at(s, pos))) return -1;
  int v = s[pos++] - '0';
  if (is_digit(at(s, pos))) v = v * 10 + (s[pos++] - '0');
  return v;
}

bool take(std::string_view s, size_t& pos, char c) {
  if (at(s, pos) != c) return false;
  ++pos;
  return true;
}

// Bytes of the UTF-8 character that starts with `lead`; 1 for anything that is not a lead.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

struct Ymd {
  int y, m, d;
};

// "YYYY-MM-DD" at `pos`, advancing past it; the fields are not checked against the calendar.
std::optional<Ymd> take_ymd(std::string_view s, size_t& pos) {
  const int y = take_digits(s, pos, 4);
  if (y < 0 || !take(s, pos, '-')) return std::nullopt;
  const int m = take_digits(s, pos, 2);
  if (m < 0 || !take(s, pos, '-')) return std::nullopt;
  const int d = take_digits(s, pos, 2);
  if (d < 0) return std::nullopt;
  return Ymd{y, m, d};
}

// The day as Python's datetime takes it: civil_day from the year 1 on.
std::optional<sys_days> datetime_day(int y, int m, int d) {
  if (y < 1) return std::nullopt;
  return civil_day(y, m, d);
}

// The time of day h:m:s, or nullopt when there is none such (a field negative, hour 24,
// minute or second 60).
std::optional<microseconds> clock_of(int h, int m, int s) {
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return microseconds{hours{h} + minutes{m} + seconds{s}};
}

// How a rule writes the fraction of a second: exactly 3 or 6 digits, exactly 6, 1 to 9 (kept
// to the microsecond), or not at all.
enum class Fraction { kMillisOrMicros, kMicros, kUpToNanos, kNone };

struct ClockForm {
  Fraction fraction = Fraction::kMillisOrMicros;
  bool comma = false;        // "," may stand for "."
  bool bare_fields = false;  // "0130" as well as "01:30", as an offset may be written
};

// The fraction digits at `pos` (past its mark), advancing past them; nullopt for a count of
// digits the form does not take.
std::optional<microseconds> take_fraction(std::string_view s, size_t& pos, Fraction form) {
  size_t n = 0;
  while (is_digit(at(s, pos + n))) ++n;
  const bool taken = form == Fraction::kUpToNanos        ? n >= 1 && n <= 9
                     : form == Fraction::kMicros         ? n == 6
                     : form == Fraction::kMillisOrMicros ? n == 3 || n == 6
                                                         : false;
  if (!taken) return std::nullopt;
  int64_t us = 0;
  for (size_t i = 0; i < 6; ++i) us = us * 10 + (i < n ? s[pos + i] - '0' : 0);
  pos += n;
  return microseconds{us};
}

// "HH[:MM[:SS[.f]]]" at `pos`, advancing past what it reads: nullopt when the text there
// starts no time of day of `form`, or names one that does not exist.
std::optional<microseconds> take_clock(std::string_view s, size_t& pos, const ClockForm& form) {
  int field[3] = {take_digits(s, pos, 2), 0, 0};
  if (field[0] < 0) return std::nullopt;
  int n = 1;
  for (; n < 3; ++n) {
    const bool colon = at(s, pos) == ':';
    if (!colon && !(form.bare_fields && is_digit(at(s, pos)))) break;
    size_t p = pos + (colon ? 1 : 0);
    field[n] = take_digits(s, p, 2);
    if (field[n] < 0) return std::nullopt;
    pos = p;
  }
  microseconds fraction{0};
  const char mark = at(s, pos);
  if (n == 3 && (mark == '.' || (form.comma && mark == ','))) {
    ++pos;
    const std::optional<microseconds> f = take_fraction(s, pos, form.fraction);
    if (!f) return std::nullopt;
    fraction = *f;
  }
  const std::optional<microseconds> clock = clock_of(field[0], field[1], field[2]);
  if (!clock) return std::nullopt;
  return *clock + fraction;
}

// The pattern fields of strptime's %m before a "-": "1[0-2]" or "0[1-9]", else "[1-9]"; the
// pattern backtracks to the short form where no "-" follows the long one. Advances past the
// month (not the "-"); -1 when neither fits.
int take_strptime_month(std::string_view s, size_t& pos) {
  const char a = at(s, pos), b = at(s, pos + 1);
  if (((a == '1' && b >= '0' && b <= '2') || (a == '0' && is_nonzero_digit(b))) &&
      at(s, pos + 2) == '-') {
    pos += 2;
    return (a - '0') * 10 + (b - '0');
  }
  if (is_nonzero_digit(a) && b == '-') {
    pos += 1;
    return a - '0';
  }
  return -1;
}

// strptime's %d: the first of "3[01]", "[12]\d", "0[1-9]", "[1-9]" and " [1-9]" that matches
// at `pos`, advancing past it; -1 when none does.
int take_strptime_day(std::string_view s, size_t& pos) {
  const char a = at(s, pos), b = at(s, pos + 1);
  if ((a == '3' && (b == '0' || b == '1')) || ((a == '1' || a == '2') && is_digit(b)) ||
      (a == '0' && is_nonzero_digit(b))) {
    pos += 2;
    return (a - '0') * 10 + (b - '0');
  }
  if (is_nonzero_digit(a)) {
    pos += 1;
    return a - '0';
  }
  if (a == ' ' && is_nonzero_digit(b)) {
    pos += 2;
    return b - '0';
  }
  return -1;
}

// ---- the rules ----

constexpr ClockForm kIsoClock{Fraction::kUpToNanos, /*comma=*/true, /*bare_fields=*/false};
constexpr ClockForm kIsoOffset{Fraction::kUpToNanos, /*comma=*/true, /*bare_fields=*/true};
constexpr ClockForm kTimestampClock{Fraction::kMillisOrMicros};
constexpr ClockForm kTimestampOffset{Fraction::kMicros};
constexpr ClockForm kIsoformatOffset{Fraction::kNone};

[[noreturn]] void bad_iso(std::string_view text) {
  throw ValueError("Invalid ISO-8601 date-time: " + py_quote(std::string(text)) +
                   "; expected YYYY-MM-DD with an optional THH[:MM[:SS[.ffffff]]] and offset.");
}

[[noreturn]] void bad_isoformat(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

[[noreturn]] void bad_naive_iso(std::string_view text) {
  throw ValueError("Invalid date-time text " + py_quote(std::string(text)) +
                   "; expected YYYY-MM-DD, optionally with THH[:MM[:SS[.fff|.ffffff]]] and a "
                   "zone.");
}

// The dataset's strict form, after its "Z" and blank rewrites; nullopt when `s` is not of it.
std::optional<ZonedTime> read_strict_timestamp(std::string_view s) {
  size_t pos = 0;
  const std::optional<Ymd> ymd = take_ymd(s, pos);
  const std::optional<sys_days> day = ymd ? datetime_day(ymd->y, ymd->m, ymd->d) : std::nullopt;
  if (!day) return std::nullopt;
  TimePoint tp{*day};
  if (pos == s.size()) return ZonedTime{tp};

  pos += utf8_length(static_cast<unsigned char>(s[pos]));
  const std::optional<microseconds> clock = take_clock(s, pos, kTimestampClock);
  if (!clock) return std::nullopt;
  tp += *clock;
  if (pos == s.size()) return ZonedTime{tp};

  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos++] == '+' ? 1 : -1;
  std::optional<microseconds> offset;
  if (at(s, pos + 2) == ':') {
    offset = take_clock(s, pos, kTimestampOffset);
  } else {
    // "+0200": the offset written without its colon.
    const int oh = take_digits(s, pos, 2);
    const int om = oh < 0 ? -1 : take_digits(s, pos, 2);
    offset = clock_of(oh, om, 0);
  }
  if (!offset || pos != s.size()) return std::nullopt;
  // The text shows local time at the offset; UTC is local time minus the offset.
  return ZonedTime{tp - sign * *offset, sign * *offset};
}

// "%Y-%m-%dT%H:%M:%S" with one- or two-digit fields, as the dataset's fallback reads it.
std::optional<ZonedTime> read_pattern_timestamp(std::string_view s) {
  size_t pos = 0;
  const int y = take_digits(s, pos, 4);
  if (y < 0 || !take(s, pos, '-')) return std::nullopt;
  const int mo = take_short_digits(s, pos);
  if (mo < 0 || !take(s, pos, '-')) return std::nullopt;
  const int d = take_short_digits(s, pos);
  // strptime matches its literals without regard to case.
  if (d < 0 || !(take(s, pos, 'T') || take(s, pos, 't'))) return std::nullopt;
  const int h = take_short_digits(s, pos);
  if (h < 0 || !take(s, pos, ':')) return std::nullopt;
  const int mi = take_short_digits(s, pos);
  if (mi < 0 || !take(s, pos, ':')) return std::nullopt;
  const int sec = take_short_digits(s, pos);
  if (sec < 0 || pos != s.size()) return std::nullopt;
  const std::optional<sys_days> day = datetime_day(y, mo, d);
  const std::optional<microseconds> clock = clock_of(h, mi, sec);
  if (!day || !clock) return std::nullopt;
  return ZonedTime{TimePoint{*day} + *clock};
}

std::optional<sys_days> file_day(int y, int m, int d) {
  if (y < kMinFileYear || y > kMaxFileYear) return std::nullopt;
  return civil_day(y, m, d);
}

std::optional<sys_days> file_day_of_year(int y, int doy) {
  if (y < kMinFileYear || y > kMaxFileYear) return std::nullopt;
  return day_of_year(y, doy);
}

// The time of day that follows a file name's calendar date at `pos`: "T" (or "t") and
// HHMM, HHMMSS, HH:MM or HH:MM:SS, its digits bounded by a non-digit. nullopt when there is
// none or it names no time of day, and the name is then dated by the day.
std::optional<microseconds> name_time_of_day(std::string_view name, size_t pos) {
  if (at(name, pos) != 'T' && at(name, pos) != 't') return std::nullopt;
  const size_t p = pos + 1;
  size_t run = 0;
  while (is_digit(at(name, p + run))) ++run;
  // Two digits that end where the next character is not a digit, at `from`.
  const auto pair_at = [&](size_t from) {
    return is_digit(at(name, from + 2)) ? -1 : fixed_digits(name, from, 2);
  };
  int hh = -1, mm = -1, ss = 0;
  if (run == 4 || run == 6) {
    hh = fixed_digits(name, p, 2);
    mm = fixed_digits(name, p + 2, 2);
    if (run == 6) ss = fixed_digits(name, p + 4, 2);
  } else if (run == 2 && at(name, p + 2) == ':' && p + 3 < name.size()) {
    hh = fixed_digits(name, p, 2);
    mm = pair_at(p + 3);
    if (mm >= 0 && at(name, p + 5) == ':' && p + 6 < name.size()) ss = std::max(0, pair_at(p + 6));
  }
  return clock_of(hh, mm, ss);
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

std::optional<sys_days> day_of_year(int y, int doy) {
  const bool leap = std::chrono::year{y}.is_leap();
  if (doy < 1 || doy > (leap ? 366 : 365)) return std::nullopt;
  return sys_days{std::chrono::year{y} / 1 / 1} + days{doy - 1};
}

double normalize_time(TimePoint t, TimePoint start, TimePoint end) {
  const auto span = (end - start).count();
  if (span == 0) return 0.0;
  return static_cast<double>((t - start).count()) / static_cast<double>(span);
}

TimePoint parse_iso_datetime(std::string_view s) {
  size_t pos = 0;
  const std::optional<Ymd> ymd = take_ymd(s, pos);
  const std::optional<sys_days> day = ymd ? civil_day(ymd->y, ymd->m, ymd->d) : std::nullopt;
  if (!day) bad_iso(s);
  TimePoint tp{*day};
  if (pos == s.size()) return tp;
  // Any one character separates the date from the time of day, as Python's fromisoformat
  // takes it; a digit there would make "2021-03-0412" read as a date and an hour.
  if (is_digit(s[pos])) bad_iso(s);
  pos += utf8_length(static_cast<unsigned char>(s[pos]));
  const std::optional<microseconds> time = take_clock(s, pos, kIsoClock);
  if (!time) bad_iso(s);
  tp += *time;
  if (pos == s.size()) return tp;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return tp;
  if (s[pos] != '+' && s[pos] != '-') bad_iso(s);
  const int sign = s[pos] == '+' ? 1 : -1;
  ++pos;
  const std::optional<microseconds> offset = take_clock(s, pos, kIsoOffset);
  if (!offset || pos != s.size()) bad_iso(s);
  // The text shows local time at the offset; UTC is local time minus the offset.
  return tp - sign * *offset;
}

ZonedTime parse_iso_timestamp(std::string_view s) {
  std::string text(s);
  if (text.find('T') == std::string::npos) {
    const size_t space = text.find(' ');
    if (space != std::string::npos) text[space] = 'T';
  }
  for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
    text.replace(at, 1, "+00:00");
  }
  if (auto strict = read_strict_timestamp(text)) return *strict;
  const size_t plus = text.find('+');
  if (auto loose = read_pattern_timestamp(std::string_view(text).substr(0, plus))) return *loose;
  throw ValueError("Invalid ISO-8601 time " + py_quote(std::string(s)) +
                   ": expected YYYY-MM-DD, optionally followed by THH:MM:SS[.ffffff] and a UTC "
                   "offset such as +02:00.");
}

TimePoint parse_isoformat(std::string_view text) {
  std::string s(text);
  for (size_t at = s.find('Z'); at != std::string::npos; at = s.find('Z', at)) {
    s.replace(at, 1, "+00:00");
  }
  if (s.find('T') == std::string::npos) {
    if (size_t blank = s.find(' '); blank != std::string::npos) s[blank] = 'T';
  }
  size_t pos = 0;
  const std::optional<Ymd> ymd = take_ymd(s, pos);
  const std::optional<sys_days> day = ymd ? civil_day(ymd->y, ymd->m, ymd->d) : std::nullopt;
  if (!day) bad_isoformat(text);
  TimePoint tp{*day};
  if (pos == s.size()) return tp;
  // One byte that is no digit separates the time of day; a character of several bytes does not.
  if (is_digit(s[pos]) || utf8_length(static_cast<unsigned char>(s[pos])) != 1) {
    bad_isoformat(text);
  }
  ++pos;
  const std::optional<microseconds> clock = take_clock(s, pos, kTimestampClock);
  if (!clock) bad_isoformat(text);
  tp += *clock;
  if (pos == s.size()) return tp;
  // "+HH:MM" or "+HH:MM:SS" (or "-"), nothing after it.
  if ((s[pos] != '+' && s[pos] != '-') || at(s, pos + 3) != ':') bad_isoformat(text);
  const int sign = s[pos++] == '+' ? 1 : -1;
  const std::optional<microseconds> offset = take_clock(s, pos, kIsoformatOffset);
  if (!offset || pos != s.size()) bad_isoformat(text);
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
  size_t pos = 0;
  const std::optional<Ymd> ymd = take_ymd(s, pos);
  const std::optional<sys_days> day = ymd ? civil_day(ymd->y, ymd->m, ymd->d) : std::nullopt;
  if (!day) bad_naive_iso(text);
  TimePoint tp{*day};
  if (pos == s.size()) return tp;
  pos += utf8_length(static_cast<unsigned char>(s[pos]));
  const std::optional<microseconds> clock = take_clock(s, pos, kTimestampClock);
  if (!clock || pos != s.size()) bad_naive_iso(text);
  return tp + *clock;
}

sys_days parse_strptime_ymd(std::string_view text) {
  const std::string s(text);
  size_t pos = 0;
  const int y = take_digits(s, pos, 4);
  const int m = y >= 0 && take(s, pos, '-') ? take_strptime_month(s, pos) : -1;
  const int d = m >= 0 && take(s, pos, '-') ? take_strptime_day(s, pos) : -1;
  if (d < 0) throw ValueError("time data " + py_quote(s) + " does not match format '%Y-%m-%d'");
  if (pos != s.size()) throw ValueError("unconverted data remains: " + s.substr(pos));
  if (y < 1) throw ValueError("year " + std::to_string(y) + " is out of range");
  const std::optional<sys_days> day = civil_day(y, m, d);
  if (!day) throw ValueError("day is out of range for month");
  return *day;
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
        name[j + 3] == name[j] && !is_digit(at(name, j + 6))) {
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
    if (day) return TimePoint{*day} + name_time_of_day(name, date_end).value_or(microseconds{0});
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
