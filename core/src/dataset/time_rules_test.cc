/*
 * Tests how times are resolved to frames, to positions in the global span and to positions inside
 * a temporal chunk. Each test builds a TimeRules from hand-made time metadata, or from a null
 * pointer for a dataset without any. Since a TimeRules caches what it parses, a separate object is
 * made for each set of metadata. Error messages are compared word for word in most cases, so a
 * change of wording in the rules shows up here.
 */
#include "zema/dataset/time_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::dataset {
namespace {

using namespace std::chrono;
using testutil::message_of;

// Builds expected instants by calendar arithmetic instead of the ISO parser, so a parsing mistake
// cannot appear on both sides of a comparison.
TimePoint at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return TimePoint{sys_days{year{y} / m / d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

// ---- stored timestamps ----

TEST(ParseIsoJson, TextsAreReadAndOtherValuesRefusedByTheArgumentName) {
  // 10:20:30 at +02:00 is 08:20:30 UTC. The offset of 120 minutes is kept beside the instant and
  // takes part in the comparison.
  EXPECT_EQ(parse_iso_json(Json("2024-06-15T10:20:30+02:00")),
            (ZonedTime{at(2024, 6, 15, 8, 20, 30), minutes{120}}));
  EXPECT_EQ(message_of<TypeError>([] { parse_iso_json(Json(3)); }),
            "Argument 's' has incorrect type (expected str, got int)");
}

// ---- resolving times ----

std::shared_ptr<format::TimeInfo> time_info(std::vector<std::string> values,
                                            Json global_start = nullptr,
                                            Json global_end = nullptr) {
  // Bounds left at their null default count as unset, so such metadata takes its bounds from the
  // timestamps.
  auto t = std::make_shared<format::TimeInfo>();
  // Set explicitly so that an empty list is still a JSON array and not null.
  t->values = Json::array();
  for (auto& v : values) t->values.push_back(v);
  t->global_start = std::move(global_start);
  t->global_end = std::move(global_end);
  return t;
}

// Five frames, the last two 0.6 s apart so that one text is within 1 s of both.
TimeRules five_frames() {
  // The frame count is passed separately and has to agree with the number of texts by hand.
  return TimeRules(time_info({"2024-06-13T10:20:30Z", "2024-06-14T10:20:30Z",
                              "2024-06-15T10:20:30Z", "2024-06-16T10:20:30Z",
                              "2024-06-16T10:20:30.600000Z"}),
                   5);
}

// Index 4 is the last valid one, and 5 and -1 lie just outside on either side.
TEST(ResolveObservedTime, FrameIndicesAreCheckedNotWrapped) {
  TimeRules r = five_frames();
  EXPECT_EQ(r.resolve_observed_time(FrameIndex{1}), 1);
  EXPECT_EQ(r.resolve_observed_time(FrameIndex{4}), 4);
  EXPECT_EQ(message_of<IndexError>([&] { r.resolve_observed_time(FrameIndex{5}); }),
            "time index 5 out of range [0, 5)");
  EXPECT_EQ(message_of<IndexError>([&] { r.resolve_observed_time(FrameIndex{-1}); }),
            "time index -1 out of range [0, 5)");
}

TEST(ResolveObservedTime, TextsMatchWithinOneSecondFirstInStoredOrder) {
  TimeRules r = five_frames();
  // The first and third texts lie half a second after and before frame 2, so the tolerance works
  // both ways. The second is the same instant written at +02:00, and the third uses a space and no
  // offset, which is read as UTC.
  EXPECT_EQ(r.resolve_observed_time(std::string("2024-06-15T10:20:30.500000Z")), 2);
  EXPECT_EQ(r.resolve_observed_time(std::string("2024-06-15T12:20:30+02:00")), 2);
  EXPECT_EQ(r.resolve_observed_time(std::string("2024-06-15 10:20:29.500")), 2);
  // Within 1 s of frames 3 and 4, nearer to 4: the earlier stored frame wins.
  EXPECT_EQ(r.resolve_observed_time(std::string("2024-06-16T10:20:30.500000")), 3);
  EXPECT_EQ(r.resolve_observed_time(Instant{at(2024, 6, 13, 10, 20, 30), "dt"}), 0);

  // Exactly one second after frame 2, which is already too far.
  EXPECT_EQ(message_of<ValueError>(
                [&] { r.resolve_observed_time(std::string("2024-06-15T10:20:31Z")); }),
            "time='2024-06-15T10:20:31Z' does not exactly match any stored timestamp. Use "
            "interpolate() to synthesize an unobserved time.");
  // An instant brings its own description, which goes into the message unquoted, while text is
  // quoted.
  EXPECT_EQ(message_of<ValueError>([&] {
              r.resolve_observed_time(Instant{at(2020, 1, 1), "datetime.datetime(2020, 1, 1)"});
            }),
            "time=datetime.datetime(2020, 1, 1) does not exactly match any stored timestamp. "
            "Use interpolate() to synthesize an unobserved time.");
}

TEST(ResolveObservedTime, RefusedKindsAndNoTimestamps) {
  TimeRules r = five_frames();
  // A normalised time has no stored frame to match exactly, so it is refused as a float even
  // though resolve_time_to_norm accepts it.
  EXPECT_EQ(message_of<TypeError>([&] { r.resolve_observed_time(NormTime{2.0}); }),
            "unsupported time type: float");
  EXPECT_EQ(message_of<TypeError>([&] { r.resolve_observed_time(OtherType{"int64"}); }),
            "unsupported time type: int64");
  // An index needs just the frame count and still resolves; a text has nothing to be compared
  // with.
  TimeRules none(nullptr, 3);
  EXPECT_EQ(none.resolve_observed_time(FrameIndex{2}), 2);
  EXPECT_EQ(message_of<ValueError>(
                [&] { none.resolve_observed_time(std::string("2024-06-15")); }),
            "dataset has no timestamps; pass an integer index");
}

TEST(ResolveTimeToNorm, EachKindOverTheGlobalSpan) {
  // The recorded span is 4 days from 1 January, wider than the timestamps. Frame 0 on 2 January is
  // therefore 1 / 4 = 0.25, and frame -1, the last, falls on 3 January at 0.5.
  TimeRules r(time_info({"2020-01-02", "2020-01-03"}, "2020-01-01", "2020-01-05"), 2);
  EXPECT_EQ(r.resolve_time_to_norm(NormTime{0.3}), 0.3);
  // Values above 1 pass through unclamped.
  EXPECT_EQ(r.resolve_time_to_norm(NormTime{1.7}), 1.7);
  EXPECT_DOUBLE_EQ(r.resolve_time_to_norm(FrameIndex{0}), 0.25);
  EXPECT_DOUBLE_EQ(r.resolve_time_to_norm(FrameIndex{-1}), 0.5);
  EXPECT_DOUBLE_EQ(r.resolve_time_to_norm(std::string("2020-01-04T00:00:00+00:00")), 0.75);
  EXPECT_DOUBLE_EQ(r.resolve_time_to_norm(Instant{at(2020, 1, 5), ""}), 1.0);
  EXPECT_EQ(message_of<IndexError>([&] { r.resolve_time_to_norm(FrameIndex{2}); }),
            "list index out of range");
  // -3 + 2 = -1 is still negative after counting from the end, so it is refused rather than
  // wrapped a second time.
  EXPECT_EQ(message_of<IndexError>([&] { r.resolve_time_to_norm(FrameIndex{-3}); }),
            "list index out of range");
  EXPECT_EQ(message_of<TypeError>([&] { r.resolve_time_to_norm(OtherType{"float32"}); }),
            "unsupported time type: float32");

  // The two messages differ because an index fails when it looks up its timestamp, while a text is
  // parsed first and fails at the bounds.
  TimeRules none(nullptr, 1);
  EXPECT_EQ(message_of<ValueError>([&] { none.resolve_time_to_norm(FrameIndex{0}); }),
            "no timestamps; cannot map int -> norm");
  EXPECT_EQ(message_of<ValueError>(
                [&] { none.resolve_time_to_norm(std::string("2020-01-01")); }),
            "no time bounds; cannot normalize");
}

TEST(GlobalTimeBounds, RecordFirstThenTimestamps) {
  // The record spans a full year although the stamps cover a month, which shows that the record
  // takes precedence.
  TimeRules recorded(time_info({"2020-03-01", "2020-04-01"}, "2020-01-01", "2021-01-01"), 2);
  const auto [s, e] = recorded.ensure_global_time_bounds();
  EXPECT_EQ(s.utc, at(2020, 1, 1));
  EXPECT_EQ(e.utc, at(2021, 1, 1));

  // An empty global end counts as unset.
  TimeRules stamps(time_info({"2020-03-01", "2020-04-01"}, "2020-01-01", ""), 2);
  // The recorded start is dropped together with the unset end: the result begins in March, not
  // January.
  const auto [s2, e2] = stamps.ensure_global_time_bounds();
  EXPECT_EQ(s2.utc, at(2020, 3, 1));
  EXPECT_EQ(e2.utc, at(2020, 4, 1));

  // A single timestamp serves as both ends. The span is then zero, and the normalised time is 0
  // instead of the result of a division by zero.
  TimeRules single(time_info({"2020-03-01T05:00:00+05:00"}), 1);
  const auto [s3, e3] = single.ensure_global_time_bounds();
  EXPECT_EQ(s3, e3);
  EXPECT_EQ(s3.offset, hours{5});
  EXPECT_EQ(single.resolve_time_to_norm(FrameIndex{0}), 0.0);
}

TEST(Timestamps, FailedParseKeepsNothing) {
  TimeRules bad(time_info({"2020-01-01", "not a date"}), 2);
  // Called twice on purpose: had the first call cached the one good date, the second would return
  // it instead of throwing.
  EXPECT_THROW(bad.timestamps(), ValueError);
  EXPECT_THROW(bad.timestamps(), ValueError);
  auto ints = std::make_shared<format::TimeInfo>();
  // A number that looks like a date is a TypeError, not a ValueError, since it is refused before
  // any parsing.
  ints->values = Json::array({20200101});
  TimeRules typed(ints, 1);
  EXPECT_THROW(typed.timestamps(), TypeError);
}

// ---- chunk-local normalised time ----

TEST(GlobalNormToChunkNorm, RebasesOntoTheSegmentAndClamps) {
  // 366 days of global span, a 184-day segment from July.
  TimeRules r(time_info({}, "2020-01-01", "2021-01-01"), 0, 2);
  // One end is text and the other an instant, so both usable forms of a segment date are covered.
  const SegmentDate seg_s = std::string("2020-07-01T00:00:00+00:00");
  const SegmentDate seg_e = at(2021, 1, 1);
  // 0.75 × 366 = 274.5 days from the start of the year. The segment starts on day 182, which
  // leaves 92.5 of its 184 days.
  EXPECT_DOUBLE_EQ(r.global_norm_to_chunk_norm(0.75, seg_s, seg_e, "(1, 0, 0)"),
                   92.5 / 184.0);
  // 0.25 × 366 = 91.5 days lies before the segment and clamps to 0; the next case, at 549 days,
  // lies after it and clamps to 1.
  EXPECT_EQ(r.global_norm_to_chunk_norm(0.25, seg_s, seg_e, "(1, 0, 0)"), 0.0);
  EXPECT_EQ(r.global_norm_to_chunk_norm(1.5, seg_s, seg_e, "(1, 0, 0)"), 1.0);
  // NaN comes back unchanged because it is caught before the clamping, which would turn it into 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(r.global_norm_to_chunk_norm(nan, seg_s, seg_e, "(1, 0, 0)")));
  // An instant past year 9999 cannot be formed: the global time is kept.
  EXPECT_EQ(r.global_norm_to_chunk_norm(1e9, seg_s, seg_e, "(1, 0, 0)"), 1e9);
  // A segment of no length.
  EXPECT_EQ(r.global_norm_to_chunk_norm(0.75, seg_e, seg_s, "(1, 0, 0)"), 0.0);
  // Either end missing.
  EXPECT_EQ(r.global_norm_to_chunk_norm(0.6, std::monostate{}, seg_e, "(1, 0, 0)"), 0.6);
  EXPECT_EQ(r.global_norm_to_chunk_norm(0.6, seg_s, std::monostate{}, "(1, 0, 0)"), 0.6);
}

TEST(GlobalNormToChunkNorm, OneSegmentIsTheIdentityAndNoSpanKeepsTheTime) {
  TimeRules r(time_info({}, "2020-01-01", "2021-01-01"), 0, 1);
  const double t = 0.3;
  // Not an exact comparison, because the target is rounded to a whole microsecond on the way. Over
  // 366 days that shifts the result by less than 1e-13.
  EXPECT_NEAR(r.global_norm_to_chunk_norm(t, std::string("2020-01-01"),
                                          std::string("2021-01-01"), "(0, 0, 0)"),
              t, 1e-12);
  // Two temporal chunks and valid segment dates, but no global bounds: the time is kept and
  // nothing is thrown.
  TimeRules spanless(nullptr, 0, 2);
  EXPECT_EQ(spanless.global_norm_to_chunk_norm(t, std::string("2020-01-01"),
                                               std::string("2021-01-01"), "(0, 0, 0)"),
            t);
}

TEST(GlobalNormToChunkNorm, UnusableSegmentFallsBackOnlyForOneTemporalChunk) {
  const SegmentDate good = std::string("2021-01-01");
  // One bad date is text that does not parse, the other a value that is not text at all; both must
  // be treated alike.
  for (const SegmentDate& bad : {SegmentDate(std::string("first of May")),
                                 SegmentDate(OtherType{"int"})}) {
    TimeRules one(time_info({}, "2020-01-01", "2021-01-01"), 0, 1);
    EXPECT_EQ(one.global_norm_to_chunk_norm(0.4, bad, good, "(0, 0, 0)"), 0.4);

    // The bad date is passed as the end this time, so the message must name global_end_date.
    TimeRules several(time_info({}, "2020-01-01", "2021-01-01"), 0, 3);
    const std::string m = message_of<ValueError>(
        [&] { several.global_norm_to_chunk_norm(0.4, good, bad, "(2, 0, 1)"); });
    // Just the beginning is compared, since the cause that follows differs between the two bad
    // dates.
    EXPECT_EQ(m.rfind("chunk (2, 0, 1) has an unusable global_end_date: ", 0), 0u) << m;
  }
}

}  // namespace
}  // namespace zema::dataset
