/*
 * Pins down how several date and time parsers read text: most tests pair an input with the exact
 * instant, day or empty result expected, or with the error it must raise. Accepted forms sit in
 * value tables that drive parameterized tests, and refused forms are either looped over or given
 * their own suite. Expected instants are mostly built by one helper from calendar fields, so each
 * row reads as a date rather than a tick count. The parsers differ on purpose-made edge texts,
 * such as offsets without a colon or short fractions, so a row accepted in one table may be
 * refused in another.
 */
#include "zema/format/dates.h"

#include <gtest/gtest.h>

#include "zema/base/error.h"

namespace zema::format {
namespace {

using namespace std::chrono;

// Fields are taken as UTC and added without range checks. The day must exist in its month, because
// sys_days carries the excess over: at(2021, 2, 30) would give 2 March.
TimePoint at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return TimePoint{sys_days{year{y} / m / d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

// The span is 48 hours, so 2 January is 24/48 = 0.5. Points outside it keep the same slope: 4
// January gives 72/48 = 1.5 and 31 December gives -24/48 = -0.5.
TEST(NormalizeTime, LinearBetweenStartAndEndAndUnclamped) {
  const TimePoint start = at(2020, 1, 1), end = at(2020, 1, 3);
  EXPECT_DOUBLE_EQ(normalize_time(start, start, end), 0.0);
  EXPECT_DOUBLE_EQ(normalize_time(at(2020, 1, 2), start, end), 0.5);
  EXPECT_DOUBLE_EQ(normalize_time(end, start, end), 1.0);
  EXPECT_DOUBLE_EQ(normalize_time(at(2020, 1, 4), start, end), 1.5);
  EXPECT_DOUBLE_EQ(normalize_time(at(2019, 12, 31), start, end), -0.5);
}

// Dividing by the empty span would give NaN for the first point and infinity for the second; both
// must come out as exactly zero instead.
TEST(NormalizeTime, ZeroLengthSpanGivesZero) {
  const TimePoint t = at(2021, 6, 1);
  EXPECT_EQ(normalize_time(t, t, t), 0.0);
  EXPECT_EQ(normalize_time(at(2022, 1, 1), t, t), 0.0);
}

struct IsoCase {
  const char* text;
  // The instant in UTC, after any written offset has been taken off.
  TimePoint want;
};

class IsoText : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoText, Parses) { EXPECT_EQ(parse_iso_datetime(GetParam().text), GetParam().want); }

// An offset is subtracted from the written clock: 03:04:05+02:00:30 becomes 01:03:35, and 00:30 at
// +01 falls back to 23:30 on the day before. Offsets may omit the colon or the minutes. Fraction
// digits beyond the sixth are cut, not rounded, so .123456789 keeps 123456 microseconds. The "é"
// literal is split in two because a hex escape would otherwise swallow the digits "05" that follow
// it.
INSTANTIATE_TEST_SUITE_P(
    Forms, IsoText,
    ::testing::Values(IsoCase{"2020-02-29", at(2020, 2, 29)},
                      IsoCase{"2021-03-04T00", at(2021, 3, 4)},
                      IsoCase{"2021-03-04 05", at(2021, 3, 4, 5)},
                      IsoCase{"2021-03-04_05:06", at(2021, 3, 4, 5, 6)},
                      IsoCase{"2021-03-04\xc3\xa9" "05", at(2021, 3, 4, 5)},  // "é" as separator
                      IsoCase{"2021-03-04T05+01:00", at(2021, 3, 4, 4)},
                      IsoCase{"2020-01-02T03:04", at(2020, 1, 2, 3, 4)},
                      IsoCase{"2020-01-02 03:04:05", at(2020, 1, 2, 3, 4, 5)},
                      IsoCase{"2020-01-02T03:04:05.123", at(2020, 1, 2, 3, 4, 5, 123000)},
                      IsoCase{"2020-01-02T03:04:05.123456", at(2020, 1, 2, 3, 4, 5, 123456)},
                      IsoCase{"2020-01-02T03:04:05.25Z", at(2020, 1, 2, 3, 4, 5, 250000)},
                      IsoCase{"2020-01-02T03:04:05.123456789", at(2020, 1, 2, 3, 4, 5, 123456)},
                      IsoCase{"2020-01-02T03:04:05+02:00", at(2020, 1, 2, 1, 4, 5)},
                      IsoCase{"2020-01-02T03:04:05+02:00:30", at(2020, 1, 2, 1, 3, 35)},
                      IsoCase{"2020-01-02T03:04:05-00:00:01.5", at(2020, 1, 2, 3, 4, 6, 500000)},
                      IsoCase{"2020-01-02T03:04:05-0130", at(2020, 1, 2, 4, 34, 5)},
                      IsoCase{"2020-01-01T00:30:00+01", at(2019, 12, 31, 23, 30)}));

// These texts sit just past the accepted forms: hour 24, a fraction without seconds, a tenth
// fraction digit, an offset of a full day, or junk after a complete value. The message must
// contain the input so that a caller can tell which text failed.
TEST(IsoTextErrors, BadTextIsAValueErrorNamingIt) {
  for (const char* text :
       {"", "2020", "2020-13-01", "2019-02-29", "2020-01-02T24:00", "2020-01-02T24",
        "2020-01-02T3", "2020-01-02T03:4", "2020-01-02T03:60", "2020-01-02T03:04:60",
        "2020-01-02T", "2020-01-0203", "2020-01-02T03.5", "2020-01-02T03:04.5",
        "2020-01-02T03:04:05.", "2020-01-02T03:04:05.1234567890", "2020-01-02X",
        "2020-01-02T03:04:05+1", "2020-01-02T03:04:05+01:3", "2020-01-02T03:04:05+24:00",
        "2020-01-02T03+01:00junk", "2020/01/02", "2020-01-02T03:04:05Zjunk"}) {
    try {
      parse_iso_datetime(text);
      // A non-fatal failure, so the loop still goes on to the remaining texts.
      ADD_FAILURE() << "parsed " << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

struct NameCase {
  const char* name;
  // Empty when the name must yield no date at all.
  std::optional<TimePoint> want;
};

class FileDate : public ::testing::TestWithParam<NameCase> {};

// The name is streamed into the failure message, since the two time points alone would not show
// which pattern broke.
TEST_P(FileDate, Extracts) {
  EXPECT_EQ(extract_date_from_filename(GetParam().name), GetParam().want) << GetParam().name;
}

// Seven digits are a year and a day of the year: in 2020 January to April hold 31+29+31+30 = 121
// days, so day 123 is 2 May. A time is read only after a calendar date; after a day of the year,
// as in 2020123T183921, it is ignored. An impossible or malformed time never loses the date, and
// T19:05:3 still keeps the 19:05 before its incomplete seconds.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FileDate,
    ::testing::Values(NameCase{"S2_20200115_B04.tif", at(2020, 1, 15)},
                      NameCase{"lai_2021-03-07.tif", at(2021, 3, 7)},
                      NameCase{"lai_2021_03_07.tif", at(2021, 3, 7)},
                      NameCase{"MOD13.A2020123.h10v05.tif", at(2020, 5, 2)},
                      NameCase{"HLS.S30.T10SEG.2020123T183921.v2.0.B04.tif", at(2020, 5, 2)},
                      NameCase{"2020366.tif", at(2020, 12, 31)},
                      NameCase{"2021366.tif", std::nullopt},        // no day 366 in 2021
                      NameCase{"tile_20201345.tif", std::nullopt},  // month 13
                      NameCase{"2021-03_07.tif", std::nullopt},     // mixed separators
                      NameCase{"id123456789.tif", std::nullopt},    // 9 digits: no pattern
                      NameCase{"v1_frame_7_20190704.tif", at(2019, 7, 4)},
                      NameCase{"no_date_here.tif", std::nullopt},
                      // A time of day after a calendar date.
                      NameCase{"pr_20180913T1900.tif", at(2018, 9, 13, 19)},
                      NameCase{"pr_20180913t1905.tif", at(2018, 9, 13, 19, 5)},
                      NameCase{"pr_20180913T190530.tif", at(2018, 9, 13, 19, 5, 30)},
                      NameCase{"pr_2018-09-13T19:05.tif", at(2018, 9, 13, 19, 5)},
                      NameCase{"pr_2018-09-13T19:05:30.tif", at(2018, 9, 13, 19, 5, 30)},
                      NameCase{"pr_2018_09_13T0930", at(2018, 9, 13, 9, 30)},
                      NameCase{"pr_2018-09-13T19:05:3.tif", at(2018, 9, 13, 19, 5)},
                      // No time of day there, or none that exists: the day.
                      NameCase{"pr_20180913T2400.tif", at(2018, 9, 13)},
                      NameCase{"pr_20180913T1960.tif", at(2018, 9, 13)},
                      NameCase{"pr_20180913T19.tif", at(2018, 9, 13)},
                      NameCase{"pr_20180913T19000.tif", at(2018, 9, 13)},
                      NameCase{"pr_20180913T19:5.tif", at(2018, 9, 13)},
                      NameCase{"pr_20180913_1900.tif", at(2018, 9, 13)},
                      NameCase{"2020123T183921.tif", at(2020, 5, 2)}));

}  // namespace
}  // namespace zema::format

namespace zema::format {
namespace {

struct NaiveCase {
  const char* text;
  // The clock reading as written, not converted to UTC.
  TimePoint want;
};

class NaiveIso : public ::testing::TestWithParam<NaiveCase> {};

// Unlike parse_iso_datetime, an offset is accepted but not applied, so 10:20:30 with Z, +02:00 or
// -05:00 gives 10:20:30 each time.
TEST_P(NaiveIso, KeepsTheWrittenWallClock) {
  EXPECT_EQ(parse_naive_iso(GetParam().text), GetParam().want) << GetParam().text;
}

// Fractions here have three or six digits: .125 is 125000 microseconds and .250000 is 250000. The
// refusal table below holds the two-digit and seven-digit counterparts.
INSTANTIATE_TEST_SUITE_P(
    Forms, NaiveIso,
    ::testing::Values(NaiveCase{"2024-05-01", at(2024, 5, 1)},
                      NaiveCase{"2024-05-01 10:20:30", at(2024, 5, 1, 10, 20, 30)},
                      NaiveCase{"2024-05-01T10:20:30", at(2024, 5, 1, 10, 20, 30)},
                      NaiveCase{"2024-05-01T10:20:30Z", at(2024, 5, 1, 10, 20, 30)},
                      NaiveCase{"2024-05-01T10:20:30+02:00", at(2024, 5, 1, 10, 20, 30)},
                      NaiveCase{"2024-05-01T10:20:30-05:00", at(2024, 5, 1, 10, 20, 30)},
                      NaiveCase{"2024-05-01T10:20:30.250000-05:00",
                                at(2024, 5, 1, 10, 20, 30, 250000)},
                      NaiveCase{"2024-05-01T10:20:30.125", at(2024, 5, 1, 10, 20, 30, 125000)},
                      NaiveCase{"2024-05-01 10:20", at(2024, 5, 1, 10, 20)},
                      NaiveCase{"2024-05-01T07", at(2024, 5, 1, 7)},
                      // Any one character separates date and time.
                      NaiveCase{"2024-05-01x10:20", at(2024, 5, 1, 10, 20)}));

class NaiveIsoRefused : public ::testing::TestWithParam<const char*> {};

// The parameter is a plain string, and the error has to quote it back somewhere in its message.
TEST_P(NaiveIsoRefused, IsAValueErrorNamingTheText) {
  try {
    parse_naive_iso(GetParam());
    // FAIL returns from this test body only; the other parameters run as tests of their own.
    FAIL() << GetParam();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam()), std::string::npos) << e.what();
  }
}

// Stricter than parse_iso_datetime, which takes two fraction digits. Unpadded fields, a decimal
// comma and a trailing space are refused as well, as are days and times that do not exist.
INSTANTIATE_TEST_SUITE_P(
    Forms, NaiveIsoRefused,
    ::testing::Values("01/05/2024", "2024-05-01T", "2024-05-01T10:20:30.25",
                      "2024-05-01T10:20:30.1234567", "2024-05-01T10.5", "2024-02-30",
                      "2024-05-01T24:00", "2024-05-01T10:60", "2024-05-01T10:20:30,250",
                      "2024-5-1", "2024-05-01 10:20 ", ""));

// ---- the dataset's timestamps ----

struct TimestampCase {
  const char* text;
  // The written clock minus the offset.
  TimePoint utc;
  // Signed, positive when the written clock is ahead of UTC; adding it to utc gives the written
  // clock back.
  microseconds offset;
};

class IsoTimestamp : public ::testing::TestWithParam<TimestampCase> {};

// The two fields are checked apart, because a wrong offset could otherwise hide behind a correct
// instant.
TEST_P(IsoTimestamp, ReadsInstantAndKeepsOffset) {
  const TimestampCase& c = GetParam();
  const ZonedTime z = parse_iso_timestamp(c.text);
  EXPECT_EQ(z.utc, c.utc) << c.text;
  EXPECT_EQ(z.offset, c.offset) << c.text;
}

// 10:20:30.123456-05:30 lies behind UTC, so its instant is 15:50:30.123456 and its offset -330
// minutes. With +02:00:30.000001 the instant is one microsecond before 08:20:00. In the last row
// "+02" lacks minutes, so it is not read as an offset: the clock stays at 10:20:30 and the offset
// is zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsoTimestamp,
    ::testing::Values(
        TimestampCase{"2024-06-15", at(2024, 6, 15), minutes{0}},
        TimestampCase{"2024-06-15 10:20:30", at(2024, 6, 15, 10, 20, 30), minutes{0}},
        TimestampCase{"2024-06-15T10:20:30Z", at(2024, 6, 15, 10, 20, 30), minutes{0}},
        TimestampCase{"2024-06-15T10", at(2024, 6, 15, 10), minutes{0}},
        TimestampCase{"2024-06-15T10:20:30.123+02:00", at(2024, 6, 15, 8, 20, 30, 123000),
                      minutes{120}},
        TimestampCase{"2024-06-15T10:20:30.123456-05:30", at(2024, 6, 15, 15, 50, 30, 123456),
                      minutes{-330}},
        // Offsets without a colon are offsets, both signs.
        TimestampCase{"2024-06-15T10:20:30+0200", at(2024, 6, 15, 8, 20, 30), minutes{120}},
        TimestampCase{"2024-06-15T10:20:30-0200", at(2024, 6, 15, 12, 20, 30), minutes{-120}},
        TimestampCase{"2024-06-15T10:20:30+02:00:30.000001", at(2024, 6, 15, 8, 20, 0) -
                      microseconds{1}, minutes{120} + seconds{30} + microseconds{1}},
        // Unpadded fields go through the pattern, which drops what follows a "+".
        TimestampCase{"2024-6-5T1:02:03", at(2024, 6, 5, 1, 2, 3), minutes{0}},
        TimestampCase{"2024-6-5t1:02:03", at(2024, 6, 5, 1, 2, 3), minutes{0}},
        TimestampCase{"2024-6-5T1:02:03+05:30", at(2024, 6, 5, 1, 2, 3), minutes{0}},
        TimestampCase{"2024-06-15T10:20:30+02", at(2024, 6, 15, 10, 20, 30), minutes{0}}));

TEST(IsoTimestampRefusal, TextsThatNeitherReadingTakes) {
  // The sign matters for incomplete offsets: "+02" is dropped and the rest is read, while "-02"
  // stays in the text and makes it fail.
  for (const char* text : {
           "2024-06-15 10:20:30 +00:00",  // only the first space becomes "T"
           "2024-06-15 10:20T",           // a "T" anywhere stops the space replacement
           "2024-06-15T10:20:30.12",      // three or six fraction digits only
           "2024-06-15T10:20:30-02:00:00.123",  // six in an offset
           "2024-06-15T10:20:30-02",      // an offset needs its minutes
           "2024-06-15T10:20:30-020000",
           "2024-02-30",                  // no such day
           "0000-01-01",                  // datetime's years start at 1
           "2024-06-15T24:00:00",
           "2024-6-5T1:02:03-0200",       // the pattern keeps a "-" offset and fails
           "2024-06- 5T1:02:03",
           "",
           "June 5",
       }) {
    try {
      parse_iso_timestamp(text);
      ADD_FAILURE() << "parsed " << text;
    } catch (const ValueError& e) {
      // The whole message is compared, so a change of wording in the parser must be made here too.
      // py_quote supplies the quoting of the input.
      EXPECT_EQ(std::string(e.what()),
                "Invalid ISO-8601 time " + py_quote(text) +
                    ": expected YYYY-MM-DD, optionally followed by THH:MM:SS[.ffffff] and a UTC "
                    "offset such as +02:00.");
    }
  }
}

// ---- datetime.fromisoformat ----

TEST(Isoformat, ReadsItsFormsAndRefusesTheRestByName) {
  EXPECT_EQ(parse_isoformat("2021-03-04 10:00:00Z"), at(2021, 3, 4, 10));
  EXPECT_EQ(parse_isoformat("2021-03-04"), at(2021, 3, 4));
  // A bare hour may carry an offset: 10:00 at +01:00 is 09:00 UTC.
  EXPECT_EQ(parse_isoformat("2021-03-04x10+01:00"), at(2021, 3, 4, 9));
  // A negative offset is added back: 10:00:00.5 plus 1:30:15 is 11:30:15.5.
  EXPECT_EQ(parse_isoformat("2021-03-04T10:00:00.500-01:30:15"),
            at(2021, 3, 4, 11, 30, 15, 500000));
  // Several of these pass in parse_iso_datetime, among them an offset without a colon or minutes
  // and the two-byte "é" as separator. Loosening one parser to match the other breaks this list.
  for (const char* bad : {"2021-03-04T10:00:00.5", "2021-3-4", "2021-03-04T10:00+0100",
                          "2021-03-04T10:00+01", "2021-03-04T10:00:00,500",
                          "2021-03-04T10:00+01:00:00.5", "2021-03-04\xc3\xa9" "10", "x"}) {
    try {
      parse_isoformat(bad);
      ADD_FAILURE() << "parsed " << bad;
    } catch (const ValueError& e) {
      // The input stands between plain single quotes and nothing may follow it.
      EXPECT_EQ(std::string(e.what()), "Invalid isoformat string: '" + std::string(bad) + "'");
    }
  }
}

// ---- strptime's %Y-%m-%d ----

struct YmdCase {
  const char* text;
  // A whole day, as this format has no time part.
  sys_days want;
};

class StrptimeYmd : public ::testing::TestWithParam<YmdCase> {};

TEST_P(StrptimeYmd, ReadsTheDate) {
  EXPECT_EQ(parse_strptime_ymd(GetParam().text), GetParam().want) << GetParam().text;
}

// Month and day may have one digit, and a day may be padded with a space, as in "10- 7". The
// expected values are calendar dates that convert to sys_days when the case is built.
INSTANTIATE_TEST_SUITE_P(
    Forms, StrptimeYmd,
    ::testing::Values(YmdCase{"2010-02-01", year{2010} / 2 / 1},
                      YmdCase{"2010-2-1", year{2010} / 2 / 1},
                      YmdCase{"2010-12-31", year{2010} / 12 / 31},
                      YmdCase{"2010-1-09", year{2010} / 1 / 9},
                      YmdCase{"2010-10- 7", year{2010} / 10 / 7},
                      YmdCase{"2020-02-29", year{2020} / 2 / 29},
                      YmdCase{"0001-01-01", year{1} / 1 / 1}));

struct YmdRefusal {
  const char* text;
  // The complete expected message, not a part of it.
  const char* message;
};

class StrptimeYmdRefused : public ::testing::TestWithParam<YmdRefusal> {};

TEST_P(StrptimeYmdRefused, WithStrptimesMessage) {
  try {
    parse_strptime_ymd(GetParam().text);
    FAIL() << GetParam().text;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message) << GetParam().text;
  }
}

// The message shows how far reading got. A text that does not fit the format is quoted whole. The
// day takes at most two digits and stops at the longest valid one: "32" is read as 3 and leaves
// "2", "010" is read as 01 and leaves "0". Only when nothing is left over is the date itself
// checked, which gives the range messages for year 0 and 30 February.
INSTANTIATE_TEST_SUITE_P(
    Forms, StrptimeYmdRefused,
    ::testing::Values(
        YmdRefusal{"2010/02/01", "time data '2010/02/01' does not match format '%Y-%m-%d'"},
        YmdRefusal{"10-02-01", "time data '10-02-01' does not match format '%Y-%m-%d'"},
        YmdRefusal{"", "time data '' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-13-01", "time data '2010-13-01' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-00-01", "time data '2010-00-01' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-01-00", "time data '2010-01-00' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-01- 0", "time data '2010-01- 0' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-1-", "time data '2010-1-' does not match format '%Y-%m-%d'"},
        YmdRefusal{"2010-01-32", "unconverted data remains: 2"},
        YmdRefusal{"2010-01-010", "unconverted data remains: 0"},
        YmdRefusal{"2010-02-01x", "unconverted data remains: x"},
        YmdRefusal{"2010-02-01 10:00", "unconverted data remains:  10:00"},
        YmdRefusal{"0000-01-01", "year 0 is out of range"},
        YmdRefusal{"2010-02-30", "day is out of range for month"},
        YmdRefusal{"2019-02-29", "day is out of range for month"}));

// Day numbers start at 1. Day 366 is 31 December in 2020 but has no date in 2021, and an absent
// day is an empty result rather than an exception.
TEST(DayOfYear, CountsFromJanuaryFirstAndKnowsLeapYears) {
  EXPECT_EQ(day_of_year(2020, 1), sys_days{year{2020} / 1 / 1});
  EXPECT_EQ(day_of_year(2020, 366), sys_days{year{2020} / 12 / 31});
  EXPECT_EQ(day_of_year(2021, 365), sys_days{year{2021} / 12 / 31});
  EXPECT_EQ(day_of_year(2021, 366), std::nullopt);
  EXPECT_EQ(day_of_year(2020, 0), std::nullopt);
}

}  // namespace
}  // namespace zema::format
