// Date helpers of the package: the normalised time of an instant within a span, ISO-8601
// text to an instant, and the date that a file name holds. Instants are UTC time points with
// microsecond resolution, the resolution of Python's datetime. Stateless; safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zema::format {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The elapsed time from `start` to `t` divided by that from `start` to `end`: 0.0 at the
// start, 1.0 at the end, linear and unclamped outside. A span of zero length gives 0.0, so
// a one-frame series maps its only frame to the start instead of dividing by zero.
double normalize_time(TimePoint t, TimePoint start, TimePoint end);

// The proleptic Gregorian day year-month-day, or nullopt when there is no such day (month 13,
// February 30th).
std::optional<std::chrono::sys_days> civil_day(int year, int month, int day);

// Parses ISO-8601 text: "YYYY-MM-DD", optionally followed by any one character other than a
// digit and a time of day "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" (1 to 9 fraction digits,
// kept to the microsecond; "," may stand for "."), optionally followed by "Z" or an offset
// "+HH:MM" with optional ":SS" and fraction, "+HHMM" or "+HH" (or "-"). Text without an offset
// is UTC. Throws ValueError naming the text when it does not parse or names no real date-time.
TimePoint parse_iso_datetime(std::string_view text);

// The wall-clock time that a stored timestamp writes, its zone dropped, not applied: the
// first blank becomes "T" when the text has no "T"; then a final "Z" is cut, else the text
// from the first "+" found at position 10 or later, else from the last "-" found at 11 or
// later. What remains must be "YYYY-MM-DD", optionally followed by any one character and
// "HH", "HH:MM", "HH:MM:SS", "HH:MM:SS.fff" or "HH:MM:SS.ffffff". The result reads as UTC
// wall time. Throws ValueError naming the text otherwise.
TimePoint parse_naive_iso(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of `t` in UTC, the fraction dropped: Python's str() of a whole-second
// naive datetime.
std::string timestamp_text(TimePoint t);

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

}  // namespace zema::format
