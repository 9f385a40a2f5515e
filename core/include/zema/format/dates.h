// Date helpers of the package: the normalised time of an instant within a span, the one
// reader of date and time texts, and the date that a file name holds. Each caller reads by
// the rule its texts were written in, so each rule is a function of its own below; all of
// them share one set of field scanners and one calendar check. Instants are UTC time points
// with microsecond resolution, the resolution of Python's datetime. Stateless; safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zema::format {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// An instant and the UTC offset it was written with (local time minus UTC).
struct ZonedTime {
  TimePoint utc;
  std::chrono::microseconds offset{0};
  bool operator==(const ZonedTime&) const = default;
};

// The elapsed time from `start` to `t` divided by that from `start` to `end`: 0.0 at the
// start, 1.0 at the end, linear and unclamped outside. A span of zero length gives 0.0, so
// a one-frame series maps its only frame to the start instead of dividing by zero.
double normalize_time(TimePoint t, TimePoint start, TimePoint end);

// The proleptic Gregorian day year-month-day, or nullopt when there is no such day (month 13,
// February 30th). The calendar check of every reader below.
std::optional<std::chrono::sys_days> civil_day(int year, int month, int day);

// Day `doy` of `year` (1 is January 1st), or nullopt when that year has no such day (0, or
// 366 outside a leap year).
std::optional<std::chrono::sys_days> day_of_year(int year, int doy);

// ---- the reading rules ----

// ISO-8601 as the package reads a caller's date-time text: "YYYY-MM-DD", optionally followed
// by any one character other than a digit and a time of day "HH", "HH:MM", "HH:MM:SS" or
// "HH:MM:SS.f" (1 to 9 fraction digits, kept to the microsecond; "," may stand for "."),
// optionally followed by "Z" or an offset "+HH:MM" with optional ":SS" and fraction, "+HHMM"
// or "+HH" (or "-"). Text without an offset is UTC. Throws ValueError naming the text when it
// does not parse or names no real date-time.
TimePoint parse_iso_datetime(std::string_view text);

// The dataset's timestamps, stored and selected: "YYYY-MM-DD" (year 1 or later), optionally
// followed by any one separator and "HH", "HH:MM", "HH:MM:SS", "HH:MM:SS.fff" or
// "HH:MM:SS.ffffff", optionally followed by an offset "+HH:MM" (with ":SS" and ".ffffff" after
// it), "+HHMM" or the same with "-". A text without "T" has its first space read as "T"; "Z"
// stands for "+00:00". Text that fails this form is read up to its first "+" as
// "%Y-%m-%dT%H:%M:%S" with fields of one or two digits, whatever followed the "+" dropped.
// Text without an offset is UTC. Throws ValueError naming the text when neither reading
// succeeds.
ZonedTime parse_iso_timestamp(std::string_view text);

// datetime.fromisoformat's text, as the tiled mosaic reads its stored times: every "Z" becomes
// "+00:00" and the first blank "T" when there is no "T"; then "YYYY-MM-DD", optionally one
// byte other than a digit and "HH", "HH:MM", "HH:MM:SS", "HH:MM:SS.fff" or "HH:MM:SS.ffffff",
// optionally followed by an offset "+HH:MM" or "+HH:MM:SS" (or "-"). Text without an offset is
// UTC. Throws ValueError "Invalid isoformat string: '<text>'" otherwise.
TimePoint parse_isoformat(std::string_view text);

// The wall-clock time that a stored timestamp writes, its zone dropped, not applied: the
// first blank becomes "T" when the text has no "T"; then a final "Z" is cut, else the text
// from the first "+" found at position 10 or later, else from the last "-" found at 11 or
// later. What remains must be "YYYY-MM-DD", optionally followed by any one character and
// "HH", "HH:MM", "HH:MM:SS", "HH:MM:SS.fff" or "HH:MM:SS.ffffff". The result reads as UTC
// wall time. Throws ValueError naming the text otherwise.
TimePoint parse_naive_iso(std::string_view text);

// datetime.strptime(text, "%Y-%m-%d")'s date: four ASCII digits, "-", a month "1"-"12"
// (one digit or two), "-", a day "1"-"31" (one digit, two, or a blank and one). Throws
// strptime's ValueErrors: "time data '<text>' does not match format '%Y-%m-%d'",
// "unconverted data remains: <rest>", "year 0 is out of range" and "day is out of range for
// month".
std::chrono::sys_days parse_strptime_ymd(std::string_view text);

// The date-time (UTC) that a file name holds, or nullopt: the frame date of every caller
// that dates files by their names. Patterns, tried at each run of digits from the left, the
// first valid date winning:
//   YYYY-MM-DD and YYYY_MM_DD (the same separator twice),
//   YYYYMMDD (a run of exactly 8 digits),
//   YYYYDOY  (a run of exactly 7 digits: year and day of year 001-366, as in "A2020123").
// A calendar date (not a day of year) may be followed at once by a time of day: "T" (or "t")
// and HHMM, HHMMSS, HH:MM or HH:MM:SS, as in "pr_20180913T1900.tif" or
// "2018-09-13T19:00:30.tif"; without one, or with one that names no time of day, the name is
// dated at midnight. Digit runs are bounded by non-digits or the ends of the name; years run
// from 1900 to 2199.
std::optional<TimePoint> extract_date_from_filename(std::string_view name);

// "YYYY-MM-DD HH:MM:SS" of `t` in UTC, the fraction dropped: Python's str() of a whole-second
// naive datetime.
std::string timestamp_text(TimePoint t);

}  // namespace zema::format
