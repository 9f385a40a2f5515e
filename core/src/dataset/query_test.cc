/*
 * Exercises point and box queries, writing of answers into places, and chunk prefetching on a
 * small synthetic cube whose fake decoders compute values by formula and log their calls. Most
 * tests build a Layout, wrap it in a Cube, plan a request against cube.source() and run the plan,
 * then compare shapes, values, logged calls and the acquired and released counters. The counters
 * and call logs live in the Cube and add up over its lifetime, so tests that need exact counts or
 * a second run's log take a new Cube. Tables of cases cover the paths a point query can take:
 * whole series, several observed frames in one call, one call per time, and series joined across
 * temporal chunks.
 */
#include "zema/dataset/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/fake_chunk_decoders.h"
#include "dataset/stitch_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/dataset/series.h"

namespace zema::dataset {
namespace {

using testfix::Cube;
using testfix::Layout;
using testfix::sample;
using testing::FakeChunkDecoder;
using Call = FakeChunkDecoder::PointCall;

// World (x, y) = (col + 0.5, row + 0.5): the pixel grid itself.
constexpr const char* kGrid = R"("transform": {"a": 1, "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})";

// Frame 0 by sensor 1 (red, nir), frames 1 and 2 by sensor 2 (all three); fill -9.
constexpr const char* kSensors =
    R"("bands": [{"name": "red"}, {"name": "nir"}, {"name": "swir"}], "missing_fill": -9,
       "time": {"values": ["2024-01-01", "2024-01-02", "2024-01-03"], "sensor_id": [1, 2, 2]},
       "sensors": [{"id": 1, "name": "a", "bands": ["red", "nir"]},
                   {"id": 2, "name": "b", "bands": ["red", "nir", "swir"]}])";

// 8 x 8 pixels of 3 bands in 2 x 2 chunks of 4, georeferenced, daily timestamps.
Layout grid(int64_t frames = 2, std::string extra = {}) {
  // Any extra metadata replaces the daily timestamps instead of adding to them, so a caller that
  // passes extra must bring its own "time" entry if the test selects by timestamp.
  Layout l = testfix::tiles_2x2();
  l.frames = frames;
  l.meta_keys = std::string(kGrid) + ", " +
                (extra.empty() ? testfix::daily_times(static_cast<int>(frames)) : extra);
  return l;
}

// The same split into temporal chunks of `tile_t` frames, the grid saying so.
void split_time(Cube& cube, int64_t n) { cube.manifest().chunk_grid = {{"time", {n}}}; }
Layout split(Layout l, int64_t tile_t) {
  l.tile_t = tile_t;
  return l;
}

// Points at pixel centres, given as (row, col).
struct Points {
  // Flat list of x, y, x, y and so on; at_pixels pushes both halves of each pair, so the size
  // stays even and array() can derive the row count by halving it.
  std::vector<double> xy;
  // Passes xy along without building a new list, so keep the Points alive until the request has
  // run. A temporary inside the same full expression as run() lasts long enough.
  PointArray array() const { return {{static_cast<int64_t>(xy.size() / 2), 2}, xy}; }
};
// Takes (row, col) but stores (x, y), so the order flips: pixel (5, 6) becomes x = 6.5, y = 5.5.
// The half puts the point at the centre of the pixel, away from edges where rounding could pick a
// neighbour.
Points at_pixels(std::vector<std::pair<double, double>> rc) {
  Points p;
  for (const auto& [r, c] : rc) {
    p.xy.push_back(c + 0.5);
    p.xy.push_back(r + 0.5);
  }
  return p;
}

// Values are flat with the last axis running fastest, so a point query's element is found at
// (point * times + time) * bands + band.
struct Result {
  std::vector<int64_t> shape;
  std::vector<float> values;
};
// Plans and executes in one go, sizing the buffer from the plan. Both steps take a source of the
// same cube, so a plan must not depend on the source object it was made from. The default
// max_holds of 1 is the serial reference that the concurrent tests compare against.
Result run(Cube& cube, const QueryRequest& r, size_t max_holds = 1) {
  const QueryPlan plan = plan_query(cube.source(max_holds), r);
  Result out{plan.shape, std::vector<float>(static_cast<size_t>(plan.size()))};
  query_into(cube.source(max_holds), plan, out.values);
  return out;
}
// Defaults ask for all times, all bands and observed values. The empty braces for bands mean no
// selection, which gives every band, unlike an explicit empty Bands list, which gives a band axis
// of length 0.
QueryRequest points_query(const Points& p, TimeSelection time = AllTimes{},
                          BandSelection bands = {}, bool interpolate = false) {
  QueryRequest r;
  r.points = p.array();
  r.time = std::move(time);
  r.bands = std::move(bands);
  r.interpolate = interpolate;
  return r;
}

// Calls of every decoder of the cube, by kind.
size_t calls(Cube& cube, const std::vector<std::vector<int64_t>>& keys) {
  // Adds up logged calls for the listed keys only; a chunk left out of the list goes uncounted, so
  // the sum proves a total only when the keys cover every chunk the query can reach.
  size_t n = 0;
  for (const auto& k : keys) n += cube.decoder(k)->point_calls.size();
  return n;
}
// Keys read (time, y, x). These four are all the chunks when time is not split, but only the first
// temporal chunk's when it is.
const std::vector<std::vector<int64_t>> kTiles = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}};

// ---- argument checks, in their order ----

struct CheckCase {
  // Becomes part of the test name through the lambda at the end of the instantiation, so it must
  // be unique within its table and use only letters, digits and underscores. The same holds for
  // the name field of the other case tables.
  const char* name;
  // Changes a request that starts out valid, with the single point (1, 1). A case that breaks
  // several things at once pins down which check comes first.
  std::function<void(QueryRequest&)> edit;
  ErrorKind kind;
  std::string message;
};

class QueryChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(QueryChecks, FirstFailingCheckSpeaks) {
  Cube cube(grid());
  QueryRequest r;
  Points pts = at_pixels({{1, 1}});
  // The request is made valid before the edit, so the error seen can come only from what the case
  // changed.
  r.points = pts.array();
  GetParam().edit(r);
  try {
    // Both planning and execution sit inside the try block, so the test accepts an error from
    // either; the acquired count below is what shows that no chunk was touched by then.
    run(cube, r);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), GetParam().kind);
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  // A refused request must fail before a decoder is acquired. This also holds for the time and
  // band errors, which need the metadata but no chunk.
  EXPECT_EQ(cube.decoders.acquired, 0);
}

// Shared by the cases for both selectors given and for neither given, since the two mistakes get
// the same message.
const std::string kExactlyOne = "provide exactly one of points= or bbox=";
const std::string kResolution =
    "resolution and out_shape are currently available on ZEMACollection queries";

// The order under test is selector count, resolution, bands, times, then the shape of the points.
// Each "before" case breaks a later check as well: bands_before_times asks for an unknown band and
// also an interpolated slice, and must report the band. An empty time list is an error for a box,
// while a point query accepts it and returns a time axis of length 0.
INSTANTIATE_TEST_SUITE_P(
    Order, QueryChecks,
    ::testing::Values(
        CheckCase{"both_with_resolution",
                  [](QueryRequest& r) {
                    r.bbox = std::vector<double>{0, 0, 4, 4};
                    r.resolution_or_out_shape = true;
                  },
                  ErrorKind::kValue, kExactlyOne},
        CheckCase{"neither", [](QueryRequest& r) { r.points.reset(); }, ErrorKind::kValue,
                  kExactlyOne},
        CheckCase{"resolution_before_bands",
                  [](QueryRequest& r) {
                    // The band index -1 is invalid too, so a resolution message proves that bands
                    // have not been looked at yet.
                    r.resolution_or_out_shape = true;
                    r.bands = std::vector<BandSpec>{int64_t{-1}};
                  },
                  ErrorKind::kValue, kResolution},
        CheckCase{"bands_before_times",
                  [](QueryRequest& r) {
                    // The grid's metadata lists no band names, so the generated B1 to B3 are the
                    // only ones known and "nir" fails although it is a common name elsewhere in
                    // these tests.
                    r.bands = std::vector<BandSpec>{std::string("nir")};
                    r.time = TimeSlice{};
                    r.interpolate = true;
                  },
                  ErrorKind::kKey, "unknown band 'nir'; available bands: ['B1', 'B2', 'B3']"},
        CheckCase{"times_before_points",
                  [](QueryRequest& r) {
                    r.time = TimeSlice{};
                    r.interpolate = true;
                    // Only the shape is damaged; the two coordinates behind it stay. Had the shape
                    // been checked before the times, the message would be about the (x, y) pair.
                    r.points->shape = {3};
                  },
                  ErrorKind::kValue, "slice time selection requires observed timestamps"},
        CheckCase{"flat_triple",
                  [](QueryRequest& r) {
                    // No coordinates are supplied, so the refusal has to rest on the shape alone.
                    // One dimension of the wrong length gets the wording for a single point, while
                    // the other wrong shapes get the (N, 2) wording.
                    r.points = PointArray{{3}, {}};
                  },
                  ErrorKind::kValue, "a point must be an (x, y) pair"},
        CheckCase{"list_of_a_triple",
                  [](QueryRequest& r) {
                    r.points = PointArray{{1, 3}, {}};
                  },
                  ErrorKind::kValue, "points must have shape (N, 2)"},
        CheckCase{"scalar", [](QueryRequest& r) { r.points->shape = {}; }, ErrorKind::kValue,
                  "points must have shape (N, 2)"},
        CheckCase{"three_dimensional",
                  [](QueryRequest& r) {
                    r.points->shape = {1, 1, 2};
                  },
                  ErrorKind::kValue, "points must have shape (N, 2)"},
        CheckCase{"bbox_without_times",
                  [](QueryRequest& r) {
                    r.points.reset();
                    r.bbox = std::vector<double>{0, 0, 4, 4};
                    r.time = TimeList{};
                  },
                  ErrorKind::kValue, "time selection is empty"},
        CheckCase{"bbox_time_not_stored",
                  [](QueryRequest& r) {
                    r.points.reset();
                    r.bbox = std::vector<double>{0, 0, 4, 4};
                    r.time = TimeSpec{std::string("2024-02-01")};
                  },
                  ErrorKind::kValue,
                  "time='2024-02-01' does not exactly match any stored timestamp. Use "
                  "interpolate() to synthesize an unobserved time."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- band and time resolution ----

struct BandCase {
  // The fields after the name are spliced metadata, the selection, the expected indices and the
  // expected error. Exactly one of the last two matters: with an error text set, want is ignored.
  const char* name;
  // Pasted into the JSON between the dtype and the closing brace, so it must be empty or begin
  // with a comma.
  const char* meta_keys;
  BandSelection bands;
  std::vector<int64_t> want;
  std::string error;  // empty: no error
};

class ResolveBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(ResolveBands, NamesAndPositions) {
  const BandCase& c = GetParam();
  // The last axis has length 3 and stores no names by default, which is what makes the generated
  // names B1, B2 and B3 valid in the table.
  const format::Meta meta = format::Meta::from_json(
      std::string(R"({"format": "zema", "version": "0.9.0", "shape": [3, 4, 4, 3],
                      "axes": ["time", "y", "x", "band"], "dtype": "float32")") +
      c.meta_keys + "}");
  if (c.error.empty()) {
    EXPECT_EQ(resolve_query_bands(meta, c.bands), c.want);
  } else {
    try {
      resolve_query_bands(meta, c.bands);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // An unknown name is a key error and a position out of range is an index error. The kind is
      // derived from the first word of the expected message, so a new case with another wording
      // needs this line looked at.
      EXPECT_EQ(e.kind(), c.error.starts_with("unknown") ? ErrorKind::kKey : ErrorKind::kIndex);
    }
  }
}

// The name "red" appears twice on purpose: looking it up must give position 0, and the list of
// available names in the error must still show both.
const char* kNamed = R"(, "bands": [{"name": "red"}, {"name": "nir"}, {"name": "red"}])";
using Bands = std::vector<BandSpec>;

// No selection gives every band, while an empty list gives none. Repeats and order are kept, so 2,
// B1, 2 resolves to 2, 0, 2. Negative positions do not count from the end: -1 is refused just like
// 3. Names are matched by case, so "b1" is unknown, and stored names replace the generated ones
// entirely.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveBands,
    ::testing::Values(
        BandCase{"all", "", std::nullopt, {0, 1, 2}, {}},
        BandCase{"generated_name", "", Bands{std::string("B2")}, {1}, {}},
        BandCase{"repeats_in_order",
                 "",
                 Bands{int64_t{2}, std::string("B1"), int64_t{2}},
                 {2, 0, 2},
                 {}},
        BandCase{"empty_list", "", Bands{}, {}, {}},
        BandCase{"negative_refused", "", Bands{int64_t{-1}}, {}, "band index -1 out of range"},
        BandCase{"past_the_end", "", Bands{int64_t{3}}, {}, "band index 3 out of range"},
        BandCase{"unknown_generated",
                 "",
                 Bands{std::string("b1")},
                 {},
                 "unknown band 'b1'; available bands: ['B1', 'B2', 'B3']"},
        BandCase{"stored_name_first_occurrence", kNamed, Bands{std::string("red")}, {0}, {}},
        BandCase{"generated_absent_with_stored",
                 kNamed,
                 Bands{std::string("B1")},
                 {},
                 "unknown band 'B1'; available bands: ['red', 'nir', 'red']"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimesCase {
  const char* name;
  // Resolved against five daily frames, 2024-01-01 to 2024-01-05, so the expected frame index is
  // the day of the month minus one.
  TimeSelection time;
  bool interpolate;
  std::vector<int64_t> want;  // frame indices
  std::string error;
};

class ResolveTimes : public ::testing::TestWithParam<TimesCase> {};

TEST_P(ResolveTimes, SlicesAndLists) {
  const TimesCase& c = GetParam();
  Cube cube(grid(5));
  StitchSource src = cube.source();
  if (!c.error.empty()) {
    try {
      // Only ValueError is caught, so another kind of error escapes the handler and fails the test
      // even if its text matches.
      resolve_query_times(src.time, c.time, c.interpolate);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    return;
  }
  const std::vector<TimeSpec> got = resolve_query_times(src.time, c.time, c.interpolate);
  std::vector<int64_t> frames;
  for (const TimeSpec& t : got) {
    // With interpolation the stored instants themselves, not their frame numbers.
    EXPECT_EQ(std::holds_alternative<Instant>(t), c.interpolate);
    // Turns each entry back into a frame number, so the table can state one kind of expectation
    // whether the resolver answered with frames, texts or instants.
    frames.push_back(src.time.resolve_observed_time(t));
  }
  EXPECT_EQ(frames, c.want);
}

TimeSpec text(const char* s) { return std::string(s); }

// A slice includes its stop: the texts for days 1 to 3 give frames 0, 1 and 2. Counting down from
// 3 to 0 by 2 gives frame 3 alone, as range(3, 0 + 1, -2) would, because 1 is the excluded end.
// Slices need stored timestamps and are refused with interpolation, whereas all times are allowed
// and come back as the stored instants. A list keeps its order, so frame 4 followed by day 1 stays
// 4, 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTimes,
    ::testing::Values(
        TimesCase{"all", AllTimes{}, false, {0, 1, 2, 3, 4}, {}},
        TimesCase{
            "all_interpolated_are_the_stored_instants", AllTimes{}, true, {0, 1, 2, 3, 4}, {}},
        TimesCase{"slice_of_texts_stop_inclusive",
                  TimeSlice{text("2024-01-01"), text("2024-01-03"), {}},
                  false,
                  {0, 1, 2},
                  {}},
        TimesCase{"slice_step_only", TimeSlice{{}, {}, 2}, false, {0, 2, 4}, {}},
        TimesCase{
            "slice_counting_down", TimeSlice{FrameIndex{3}, FrameIndex{0}, -2}, false, {3}, {}},
        TimesCase{
            "slice_step_zero", TimeSlice{{}, {}, 0}, false, {}, "range() arg 3 must not be zero"},
        TimesCase{"slice_with_interpolation",
                  TimeSlice{},
                  true,
                  {},
                  "slice time selection requires observed timestamps"},
        TimesCase{"slice_bound_not_stored",
                  TimeSlice{text("2024-03-01"), {}, {}},
                  false,
                  {},
                  "time='2024-03-01' does not exactly match any stored timestamp. Use "
                  "interpolate() to synthesize an unobserved time."},
        TimesCase{"one_text_is_one_time", text("2024-01-02"), false, {1}, {}},
        TimesCase{"list_kept_unresolved",
                  TimeList{{FrameIndex{4}, text("2024-01-01")}},
                  false,
                  {4, 0},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HasSingleTemporalChunk, ReadsTheTimeAxisOfTheGrid) {
  format::Manifest m;
  EXPECT_TRUE(has_single_temporal_chunk(m));
  // The y entry of 4 must not matter; only the entry called "time" decides, wherever it stands in
  // the list. A grid without that entry, as in the line before, counts as one temporal chunk.
  m.chunk_grid = {{"y", {4}}, {"time", {1}}};
  EXPECT_TRUE(has_single_temporal_chunk(m));
  m.chunk_grid[1].second.n = 2;
  EXPECT_FALSE(has_single_temporal_chunk(m));
}

// ---- result shapes ----

struct ShapeCase {
  const char* name;
  int64_t frames;
  // Builds the request from points owned by the test body, so the coordinates outlive the query.
  // The function runs inside the test, not when the table is set up.
  std::function<QueryRequest(const Points&)> request;
  std::vector<int64_t> shape;
};

class QueryShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(QueryShape, FollowsTheSelection) {
  const ShapeCase& c = GetParam();
  Cube cube(grid(c.frames));
  // Two points, so an axis of length 2 in the expected shapes can be the points; in cases with two
  // frames, the cases with a flat pair or a single time show which axis is which.
  const Points two = at_pixels({{1, 1}, {6, 6}});
  const Result r = run(cube, c.request(two));
  EXPECT_EQ(r.shape, c.shape);
  // The product of the expected lengths starts at 1 and falls to 0 as soon as one axis is empty,
  // so empty selections must also give an empty buffer.
  int64_t n = 1;
  for (const int64_t d : c.shape) n *= d;
  EXPECT_EQ(static_cast<int64_t>(r.values.size()), n);
}

// The two helpers share the same first pair and differ in shape only: {2} is one bare point and
// loses its axis in the result, {1, 2} is a list of one and keeps it.
PointArray flat(const Points& p) { return {{2}, std::span<const double>(p.xy).first(2)}; }
PointArray first_only(const Points& p) { return {{1, 2}, std::span<const double>(p.xy).first(2)}; }
QueryRequest box(TimeSelection t, bool interpolate = false) {
  QueryRequest r;
  r.bbox = std::vector<double>{1, 1, 6, 4};  // columns 1..6, rows 1..4
  r.time = std::move(t);
  r.interpolate = interpolate;
  return r;
}

// Point results run points, times, bands; box results run times, rows, columns, bands. A bare pair
// drops the point axis, and one selected time drops the time axis even when given as a list of
// one. All times over a single frame keeps the axis for points, {2, 1, 3}, but drops it for a box,
// {4, 6, 3}.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryShape,
    ::testing::Values(
        ShapeCase{"flat_pair_one_time",
                  2,
                  [](const Points& p) {
                    QueryRequest r = points_query(p, TimeSpec{FrameIndex{0}});
                    r.points = flat(p);
                    return r;
                  },
                  {3}},
        ShapeCase{"list_of_one_pair_one_time",
                  2,
                  [](const Points& p) {
                    QueryRequest r = points_query(p, TimeSpec{FrameIndex{0}});
                    r.points = first_only(p);
                    return r;
                  },
                  {1, 3}},
        ShapeCase{"flat_pair_all_times",
                  2,
                  [](const Points& p) {
                    QueryRequest r = points_query(p);
                    r.points = flat(p);
                    return r;
                  },
                  {2, 3}},
        ShapeCase{"one_text",
                  2,
                  [](const Points& p) { return points_query(p, text("2024-01-02")); },
                  {2, 3}},
        ShapeCase{"list_of_one_text",
                  2,
                  [](const Points& p) { return points_query(p, TimeList{{text("2024-01-02")}}); },
                  {2, 3}},
        ShapeCase{"two_times_two_bands",
                  2,
                  [](const Points& p) {
                    return points_query(p, TimeList{{FrameIndex{1}, FrameIndex{0}}},
                                        Bands{int64_t{0}, int64_t{0}});
                  },
                  {2, 2, 2}},
        ShapeCase{"no_bands",
                  2,
                  [](const Points& p) { return points_query(p, AllTimes{}, Bands{}); },
                  {2, 2, 0}},
        ShapeCase{"single_frame_all_times_keeps_the_axis",
                  1,
                  [](const Points& p) { return points_query(p); },
                  {2, 1, 3}},
        ShapeCase{"single_frame_time_zero_drops_it",
                  1,
                  [](const Points& p) { return points_query(p, TimeSpec{FrameIndex{0}}); },
                  {2, 3}},
        ShapeCase{"no_points",
                  2,
                  [](const Points&) {
                    QueryRequest r;
                    // Zero rows but still two columns, which passes the (N, 2) check and yields an
                    // empty result that keeps its time and band axes.
                    r.points = PointArray{{0, 2}, {}};
                    return r;
                  },
                  {0, 2, 3}},
        ShapeCase{"empty_times_fused",
                  2,
                  [](const Points& p) { return points_query(p, TimeList{}); },
                  {2, 0, 3}},
        ShapeCase{"empty_times_per_time",
                  2,
                  [](const Points& p) { return points_query(p, TimeList{}, {}, true); },
                  {2, 0, 3}},
        ShapeCase{"interpolated_all_times",
                  2,
                  [](const Points& p) { return points_query(p, AllTimes{}, {}, true); },
                  {2, 2, 3}},
        ShapeCase{"bbox_one_time",
                  2,
                  [](const Points&) { return box(TimeSpec{FrameIndex{1}}); },
                  {4, 6, 3}},
        ShapeCase{"bbox_all_times", 2, [](const Points&) { return box(AllTimes{}); }, {2, 4, 6, 3}},
        ShapeCase{"bbox_single_frame_all_times",
                  1,
                  [](const Points&) { return box(AllTimes{}); },
                  {4, 6, 3}},
        ShapeCase{"bbox_interpolated",
                  2,
                  [](const Points&) { return box(TimeList{{NormTime{0.5}}}, true); },
                  {4, 6, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueryBox, FramesAreTheReadsOfEachTime) {
  Cube cube(grid(2));
  // Times are asked for in reverse, so a result laid out in stored order would fail.
  const Result r = run(cube, box(TimeList{{FrameIndex{1}, FrameIndex{0}}}));
  // One frame of the box has 4 rows, 6 columns and 3 bands, which is 72 values. Frame 1 fills
  // values 0 to 71 and frame 0 fills 72 to 143.
  const size_t frame = 4 * 6 * 3;
  for (const int64_t t : {1, 0}) {
    // The expectation comes from a separate single-frame read of the same box, so the box query is
    // held to the plain read and not to numbers written here.
    const ExtractPlan read = plan_read(cube.source(), FrameIndex{t},
                                       SpatialSelector{.bbox = std::vector<double>{1, 1, 6, 4}},
                                       std::vector<int64_t>{0, 1, 2});
    const std::vector<float> want = cube.expected(read, t);
    const size_t at = t == 1 ? 0 : frame;
    EXPECT_TRUE(testfix::same_floats({r.values.begin() + at, r.values.begin() + at + frame}, want));
  }
}

// ---- the grouped point paths ----

// What point (row, col) holds at global frame t without halo, from the chunk whose core holds it.
float tile_value(int64_t row, int64_t col, int64_t t, int64_t band) {
  // Chunks are numbered from 1 in key order. Pixel (5, 6) gives 1 + 1 * 2 + 1 = 4 with local row 1
  // and column 2. The frame is passed on as the local one, so this fits only cubes with a single
  // temporal chunk.
  const int64_t k = 1 + (row / 4) * 2 + col / 4;
  return sample(k, {t, {}, row % 4, col % 4, band});
}

TEST(FullSeries, OneSeriesCallPerChunkGroupWithRowsInInputOrder) {
  Cube cube(grid(2));
  // Two points in chunk (0, 1, 1) around one in chunk (0, 0, 0); one east of the grid.
  const Points pts = at_pixels({{5, 6}, {0, 1}, {7, 4}, {2, 8}, {5, 6}});
  const Result r = run(cube, points_query(pts, AllTimes{}, Bands{int64_t{2}, int64_t{2}}));
  ASSERT_EQ(r.shape, (std::vector<int64_t>{5, 2, 2}));
  // Five points fall into two chunks, and the point east of the grid causes no call. Had the
  // duplicate or the later point in the same chunk been handled alone, the count would be higher.
  EXPECT_EQ(calls(cube, kTiles), 2u);
  const auto& c = cube.decoder({0, 1, 1})->point_calls;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, Call::kSeries);
  // Global rows 5, 7, 5 less the chunk's first row 4. The repeated point is passed to the decoder
  // twice and not merged, so positions in the call match positions in the group.
  EXPECT_EQ(c[0].rows, (std::vector<int64_t>{1, 3, 1}));  // points 0, 2, 4, ascending
  EXPECT_EQ(c[0].cols, (std::vector<int64_t>{2, 0, 2}));
  EXPECT_EQ(cube.decoders.acquired, 2);
  EXPECT_EQ(cube.decoders.released, 2);
  const std::vector<std::pair<int64_t, int64_t>> pix = {{5, 6}, {0, 1}, {7, 4}, {2, 8}, {5, 6}};
  for (size_t i = 0; i < pix.size(); ++i) {
    for (int64_t t = 0; t < 2; ++t) {
      for (size_t k = 0; k < 2; ++k) {
        // Two times and two bands per point: point 2 at time 1 starts at (2 * 2 + 1) * 2 = 10.
        const float v = r.values[(i * 2 + static_cast<size_t>(t)) * 2 + k];
        // Column 8 is the first one past the 8 columns of the grid, so the point belongs to no
        // chunk and its values stay NaN.
        if (pix[i].second >= 8) {
          EXPECT_TRUE(std::isnan(v));
        } else {
          // Both requested bands are band 2, so k does not enter the expectation; the repeated
          // band must be filled in both places.
          EXPECT_EQ(v, tile_value(pix[i].first, pix[i].second, t, 2)) << i;
        }
      }
    }
  }
}

// A pixel in the halo between two chunks takes every value from the first chunk listed.
struct HaloCase {
  const char* name;
  TimeSelection time;
  bool interpolate;
  Call::Kind kind;
};

class FirstCandidate : public ::testing::TestWithParam<HaloCase> {};

TEST_P(FirstCandidate, WinsInTheHalo) {
  Layout l = grid(2);
  // One extra row and column is stored past each inner chunk edge, so rows 3 and 4 exist in both
  // the upper and the lower chunks.
  l.overlap = 1;
  Cube cube(l);
  // Row 4 is core of chunk (0, 1, 0) and halo of (0, 0, 0), which the manifest lists first:
  // local row 4 there. Row 5 lies only in (0, 1, 0), whose stored rows start at 3.
  const Points pts = at_pixels({{4, 0}, {5, 0}});
  const Result r =
      run(cube, points_query(pts, GetParam().time, Bands{int64_t{0}}, GetParam().interpolate));
  const auto& first = cube.decoder({0, 0, 0})->point_calls;
  const auto& second = cube.decoder({0, 1, 0})->point_calls;
  // The path that decodes one time per call needs two calls for the two times; the other two paths
  // answer both times with one.
  ASSERT_EQ(first.size(), GetParam().kind == Call::kAtTime ? 2u : 1u);
  EXPECT_EQ(first[0].kind, GetParam().kind);
  // The first chunk is asked for row 4 alone. Row 5 would be past its stored rows, and giving row
  // 4 to the second chunk as well would add local row 1 there.
  EXPECT_EQ(first[0].rows, (std::vector<int64_t>{4}));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].rows, (std::vector<int64_t>{2}));
  // With interpolation the fake decoder is evaluated at a normalised time and not at a frame, so
  // these frame-based samples do not apply. For the observed paths there are two times and one
  // band, which puts point 1 at index 2.
  if (!GetParam().interpolate) {
    EXPECT_EQ(r.values[0], sample(1, {0, {}, 4, 0, 0}));
    EXPECT_EQ(r.values[2], sample(3, {0, {}, 2, 0, 0}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FirstCandidate,
    ::testing::Values(
        HaloCase{"full_series", AllTimes{}, false, Call::kSeries},
        HaloCase{"observed_fused", TimeList{{FrameIndex{0}, FrameIndex{1}}}, false, Call::kTimes},
        HaloCase{"per_time", TimeList{{NormTime{0.0}, NormTime{1.0}}}, true, Call::kAtTime}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObservedFused, OneCallPerGroupForAllFramesInTheirOrder) {
  Cube cube(grid(3));
  const Points pts = at_pixels({{0, 0}, {6, 1}, {1, 2}});
  const Result r =
      run(cube, points_query(pts, TimeList{{FrameIndex{2}, text("2024-01-01"), FrameIndex{2}}}));
  ASSERT_EQ(r.shape, (std::vector<int64_t>{3, 3, 3}));
  EXPECT_EQ(calls(cube, kTiles), 2u);
  const auto& c = cube.decoder({0, 0, 0})->point_calls;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, Call::kTimes);
  // The repeated frame 2 is passed through as asked, neither sorted nor merged, so the decoder's
  // output lines up with the result's time axis.
  EXPECT_EQ(c[0].t_indices, (std::vector<int64_t>{2, 0, 2}));
  EXPECT_EQ(c[0].rows, (std::vector<int64_t>{0, 1}));
  const int64_t frames[] = {2, 0, 2};
  for (size_t t = 0; t < 3; ++t) {
    for (int64_t b = 0; b < 3; ++b) {
      // Point 1 starts at row 1 * 3 of three times with three bands each. Pixel (6, 1) lies in the
      // other group, so this also checks that a group's values go back to the right input point.
      EXPECT_EQ(r.values[(1 * 3 + t) * 3 + static_cast<size_t>(b)], tile_value(6, 1, frames[t], b));
    }
  }
}

TEST(PerTime, EachTimeRoutesToItsTemporalChunkWithOneCallPerGroup) {
  Cube cube(split(grid(4), 2));
  // Four frames in tiles of two: the first temporal chunk has frames 0 and 1, the second 2 and 3.
  // Without the matching grid entry the query would treat time as one chunk.
  split_time(cube, 2);
  const Points pts = at_pixels({{0, 0}, {1, 1}, {5, 5}});
  const Result r = run(cube, points_query(pts, TimeList{{FrameIndex{3}, FrameIndex{0}}}));
  ASSERT_EQ(r.shape, (std::vector<int64_t>{3, 2, 3}));
  // Frame 3 is local frame 1 of the second temporal chunk; frame 0 local 0 of the first.
  const auto& late = cube.decoder({1, 0, 0})->point_calls;
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].kind, Call::kAtTime);
  EXPECT_EQ(late[0].t_idx, 1);
  EXPECT_EQ(late[0].rows, (std::vector<int64_t>{0, 1}));
  ASSERT_EQ(cube.decoder({0, 0, 0})->point_calls.size(), 1u);
  EXPECT_EQ(cube.decoder({0, 0, 0})->point_calls[0].t_idx, 0);
  EXPECT_EQ(cube.decoders.acquired, 4);  // two groups at each of two times
  EXPECT_EQ(cube.decoders.released, 4);
  // Point 2 at the first requested time, frame 3, is value (2 * 2 + 0) * 3 + 1 = 13. Its chunk (1,
  // 1, 1) is number 8, the last of 2 x 2 x 2, and frame 3 is local frame 1 there. The next line is
  // the same pixel at frame 0, from chunk 4.
  EXPECT_EQ(r.values[(2 * 2 + 0) * 3 + 1], sample(8, {1, {}, 1, 1, 1}));
  EXPECT_EQ(r.values[(2 * 2 + 1) * 3 + 1], sample(4, {0, {}, 1, 1, 1}));
}

TEST(PerTime, InterpolationEvaluatesEachChunkAtItsNormalisedTime) {
  Cube cube(grid(2));  // one temporal chunk: interpolation still takes the per-time path
  const Points pts = at_pixels({{2, 2}});
  const Result r = run(cube, points_query(pts, TimeList{{NormTime{0.25}}}, {}, true));
  ASSERT_EQ(r.shape, (std::vector<int64_t>{1, 3}));
  const auto& c = cube.decoder({0, 0, 0})->point_calls;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, Call::kAtTime);
  // A call carries either a frame number or a normalised time. An empty t_idx shows that 0.25 was
  // not snapped to a stored frame.
  EXPECT_FALSE(c[0].t_idx);
  EXPECT_EQ(c[0].t_norm, 0.25);
  EXPECT_EQ(r.values[2], sample(1, {{}, 0.25, 2, 2, 2}));
}

// ---- the unobserved fill on each path ----

struct FillCase {
  const char* name;
  // Zero leaves the time axis in one chunk; 2 cuts the three frames into two chunks, which sends
  // the query down the paths for split time.
  int64_t tile_t;
  TimeSelection time;
  bool interpolate;
  // Whether the swir value of frame 0 must be the fill, first for the point inside the grid and
  // then for the one outside.
  bool inside_filled, outside_filled;
};

class UnobservedFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(UnobservedFill, FrameZeroLacksTheSwirBand) {
  const FillCase& c = GetParam();
  Cube cube(split(grid(3, kSensors), c.tile_t));
  if (c.tile_t) split_time(cube, 2);
  // Band 2 (swir) then band 0, for a point inside and one outside the grid.
  const Points pts = at_pixels({{1, 1}, {-1, 3}});
  const Result r =
      run(cube, points_query(pts, c.time, Bands{int64_t{2}, int64_t{0}}, c.interpolate));
  // Two points times two bands is four values per time, so this recovers the number of times: 12
  // values give 3, 8 give 2.
  const size_t T = r.values.size() / 4;
  for (size_t i = 0; i < 2; ++i) {
    // Both are taken at the first requested time, frame 0, whose sensor has red but no swir.
    // Selecting swir first puts it at the even index.
    const float swir = r.values[i * T * 2], red = r.values[i * T * 2 + 1];
    if (i == 0 ? c.inside_filled : c.outside_filled) {
      EXPECT_EQ(swir, -9.0f) << i;
    } else {
      // NaN also passes this, since it compares unequal to everything; that is how the outside
      // point of the series_per_point case is accepted.
      EXPECT_NE(swir, -9.0f) << i;
    }
    EXPECT_NE(red, -9.0f) << i;
  }
  // Index 2 is the inside point at the second time, frame 1, where the second sensor did record
  // swir. The fill must not spread to it.
  if (!c.interpolate) EXPECT_EQ(r.values[2], sample(1, {1, {}, 1, 1, 2}));  // swir measured
}

// The fill follows from the sensor of the frame and not from the chunk, so on the first three
// paths even a point outside the grid gets it. Interpolated answers get no fill, although the
// times named here are stored frames.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnobservedFill,
    ::testing::Values(
        FillCase{"full_series", 0, AllTimes{}, false, true, true},
        FillCase{"observed_fused", 0, TimeList{{FrameIndex{0}, FrameIndex{1}}}, false, true, true},
        FillCase{"per_time", 2, TimeList{{FrameIndex{0}, FrameIndex{1}}}, false, true, true},
        // The series of a pixel no chunk holds stays NaN, fill included.
        FillCase{"series_per_point", 2, AllTimes{}, false, true, false},
        FillCase{"interpolated", 0, TimeList{{FrameIndex{0}, FrameIndex{1}}}, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnobservedFillFullSeries, NoPointInAnyChunkLeavesEverythingNan) {
  Cube cube(grid(3, kSensors));
  const Result r = run(cube, points_query(at_pixels({{-1, 0}, {0, 9}})));
  // Here not even swir at frame 0 gets the fill, in contrast to the full_series case above, where
  // the outside point is queried along with one that lies in a chunk.
  for (const float v : r.values) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(cube.decoders.acquired, 0);
}

TEST(SeriesPerPoint, SplitAlongTimeEqualsTheStackedSeries) {
  Layout l = split(grid(6), 3);
  // Overlap in space and in time makes several chunks hold the same sample, so the query has to
  // combine them just as the single-point series does.
  l.overlap = 1;
  l.t_overlap = 1;
  Cube cube(l);
  split_time(cube, 2);
  // Pixel (3, 4) is stored by all four spatial chunks, because rows 3 and 4 and columns 3 and 4
  // lie in the overlap. Pixel (9, 1) is outside and must give a row of NaN.
  const Points pts = at_pixels({{3, 4}, {0, 0}, {7, 7}, {9, 1}});
  const Result r = run(cube, points_query(pts, AllTimes{}, Bands{int64_t{1}, int64_t{0}}));
  ASSERT_EQ(r.shape, (std::vector<int64_t>{4, 6, 2}));
  std::vector<float> stacked;
  for (size_t i = 0; i < 4; ++i) {
    // Computes each point's series on its own and joins them in input order, which gives the same
    // points, times, bands layout as the query.
    const SeriesPlan sp =
        plan_series(cube.source(), {}, std::vector<double>{pts.xy[2 * i], pts.xy[2 * i + 1]},
                    std::vector<int64_t>{1, 0});
    std::vector<float> one(static_cast<size_t>(sp.size()));
    series_into(cube.source(), sp, one);
    stacked.insert(stacked.end(), one.begin(), one.end());
  }
  // Both sides contain NaN for the outside point, and NaN never equals itself, so a plain vector
  // comparison would fail here.
  EXPECT_TRUE(testfix::same_floats(r.values, stacked));
  // The keys cover the first temporal chunk only. All four are reached because of pixel (3, 4);
  // the points (0, 0) and (7, 7) share calls with it and add none.
  EXPECT_EQ(calls(cube, kTiles), 4u);  // one point-series call per chunk holding points
}

// Every row is the point's own series whether the chunks decode one at a time (the sums wait
// in the result) or all in one batch (each point sums in a scratch row): points in a cell
// without chunks, outside the grid, in the spatial and temporal halos, and repeated.
TEST(SeriesPerPoint, EveryRowIsTheSeriesInOneBatchOrMany) {
  Layout l = split(grid(6, R"("bands": [{"name": "red"}, {"name": "nir"}, {"name": "swir"}],
    "missing_fill": -9, "sensors": [{"id": 1, "name": "a", "bands": ["red", "nir"]},
                                    {"id": 2, "name": "b", "bands": ["red", "nir", "swir"]}],
    "time": {"values": ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                        "2024-01-06"], "sensor_id": [1, 2, 2, 1, 2, 1]})"),
                   3);
  l.overlap = 1;
  l.t_overlap = 1;
  // Removes the upper right cell in both temporal chunks. Pixel (0, 5) then has no chunk at all,
  // while (3, 4), whose core lies in the same cell, is still stored in the overlap of the
  // neighbours.
  l.absent = {{0, 0, 1}, {1, 0, 1}};
  l.nan_at = {{{1, 1, 0}, 2}};
  const Points pts =
      at_pixels({{3, 4}, {0, 5}, {9, 1}, {4, 3}, {0, 0}, {7, 7}, {3, 4}, {5, 2}, {-1, 2}});
  const Bands bands{int64_t{2}, int64_t{0}};
  std::vector<float> stacked;
  {
    // The reference series run on their own cube, so their acquisitions and calls cannot mix with
    // those of the queries below.
    Cube cube(l);
    split_time(cube, 2);
    for (size_t i = 0; i < pts.xy.size() / 2; ++i) {
      const SeriesPlan sp =
          plan_series(cube.source(), {}, std::vector<double>{pts.xy[2 * i], pts.xy[2 * i + 1]},
                      std::vector<int64_t>{2, 0});
      std::vector<float> one(static_cast<size_t>(sp.size()));
      series_into(cube.source(), sp, one);
      stacked.insert(stacked.end(), one.begin(), one.end());
    }
  }
  // The same answer is required at each limit on held decoders. A new cube per limit keeps one
  // round's state out of the next.
  for (const size_t holds : {size_t{1}, size_t{2}, SIZE_MAX}) {
    Cube cube(l);
    split_time(cube, 2);
    cube.run_concurrently();
    const Result r = run(cube, points_query(pts, AllTimes{}, bands), holds);
    ASSERT_EQ(r.shape, (std::vector<int64_t>{9, 6, 2}));
    EXPECT_TRUE(testfix::same_floats(r.values, stacked)) << holds;
  }
  // The cell without chunks stays NaN, fill included; a frame masked in one chunk takes the
  // other's value, or none where no other stores it.
  for (size_t k = 0; k < 12; ++k) EXPECT_TRUE(std::isnan(stacked[1 * 12 + k])) << k;
  // Pixel (3, 4) at frame 0 in swir, which the first sensor does not record: the fill applies even
  // though the pixel's own cell has no chunk.
  EXPECT_EQ(stacked[0], -9.0f);
  // Point 7 is pixel (5, 2), and the last + 1 picks band 0. Frame 2 lies in the overlap of the two
  // temporal chunks, so a second chunk can supply it; frame 4, on the next line, is in the later
  // chunk alone and stays NaN.
  EXPECT_TRUE(std::isfinite(stacked[7 * 12 + 2 * 2 + 1]));
  EXPECT_TRUE(std::isnan(stacked[7 * 12 + 4 * 2 + 1]));
}

// ---- failures ----

TEST(QueryFailure, ReaderErrorsPassAndReleaseTheirHold) {
  Layout l = grid(2);
  l.stored_shrink = 1;  // the chunks store one row and column fewer than the manifest says
  Cube cube(l);
  // The last core pixel of the first chunk: local (3, 3) is valid for 4 x 4 but out of range once
  // only 3 x 3 is stored. A point nearer the corner would not raise the error.
  const Points pts = at_pixels({{3, 3}});
  for (const TimeSelection& t :
       {TimeSelection{AllTimes{}}, TimeSelection{TimeList{{FrameIndex{1}}}}}) {
    EXPECT_EQ(testutil::message_of<ValueError>([&] { run(cube, points_query(pts, t)); }),
              "point coordinates out of bounds (3x3)");
  }
  // Equal counters after two thrown errors show that a hold is given back during unwinding as well
  // as on the normal way out.
  EXPECT_EQ(cube.decoders.released, cube.decoders.acquired);

  Cube longer(grid(2));
  // Makes one decoder return three frames for a dataset of two. The query must notice this instead
  // of writing past the two times reserved for each point.
  longer.decoder({0, 0, 0})->series_frames_delta = 1;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { run(longer, points_query(pts)); }),
            "chunk (0, 0, 0) decodes 3 frames where the dataset has 2; the container is "
            "inconsistent");

  // The layout is used without the grid's metadata keys, so world coordinates cannot be turned
  // into pixels and planning has nothing to work with.
  Cube plain(testfix::tiles_2x2());  // no geotransform
  EXPECT_EQ(testutil::message_of<CoordinateError>([&] { run(plain, points_query(pts)); }),
            "dataset has no transform; latlng= unavailable");
}

// ---- prefetch ----

struct PrefetchCase {
  const char* name;
  // Called within the test body, so each request is built when needed; the points it refers to are
  // the namespace constants below, which outlive it.
  std::function<PrefetchRequest()> request;
  int64_t count;
};

class PrefetchCount : public ::testing::TestWithParam<PrefetchCase> {};

const Points kSameChunk = at_pixels({{0, 0}, {1, 1}});
const Points kOutside = at_pixels({{-1, 0}, {8, 8}});
// With an overlap of one, row 4 is stored by both the upper and the lower chunk, so this one point
// touches two chunks.
const Points kHalo = at_pixels({{4, 0}});

PrefetchRequest at(const Points& p, TimeSelection t = TimeSpec{FrameIndex{0}},
                   bool interpolate = false) {
  PrefetchRequest r;
  r.points = p.array();
  r.time = std::move(t);
  r.interpolate = interpolate;
  return r;
}

TEST_P(PrefetchCount, CountsEachDistinctChunkOnce) {
  // 4 frames in two temporal chunks of 2, 2 x 2 spatial chunks, a halo of one pixel.
  Layout l = split(grid(4), 2);
  l.overlap = 1;
  Cube cube(l);
  split_time(cube, 2);
  // The return value and the number of acquisitions must agree. A chunk shared by several points
  // or frames is acquired once, and a point outside the grid adds nothing.
  EXPECT_EQ(prefetch(cube.source(), GetParam().request()), GetParam().count);
  EXPECT_EQ(cube.decoders.acquired, GetParam().count);
  EXPECT_EQ(cube.decoders.released, cube.decoders.acquired);
  // Prefetching acquires decoders and lets them go without reading points through them. The check
  // looks at the first temporal chunk's four keys.
  EXPECT_EQ(calls(cube, kTiles), 0u);
}

// The count is spatial chunks times temporal chunks. Frames 0 and 1 share a temporal chunk and
// count once; frames 1 and 2 straddle the boundary and count twice. The overlap pixel counts both
// chunks that store it, where a query over a single temporal chunk would read only the first.
INSTANTIATE_TEST_SUITE_P(
    Table, PrefetchCount,
    ::testing::Values(
        PrefetchCase{"default_time_is_frame_zero", [] { return at(kSameChunk); }, 1},
        PrefetchCase{"all_times_every_temporal_chunk", [] { return at(kSameChunk, AllTimes{}); },
                     2},
        PrefetchCase{"two_frames_of_one_temporal_chunk",
                     [] {
                       return at(kSameChunk, TimeList{{FrameIndex{0}, FrameIndex{1}}});
                     },
                     1},
        PrefetchCase{"frames_of_both_temporal_chunks",
                     [] {
                       return at(kSameChunk, TimeList{{FrameIndex{1}, FrameIndex{2}}});
                     },
                     2},
        PrefetchCase{"outside_the_grid", [] { return at(kOutside, AllTimes{}); }, 0},
        PrefetchCase{"halo_pixel_warms_both_chunks", [] { return at(kHalo); }, 2},
        PrefetchCase{"bbox_all_times_is_spatial_chunks_times_two",
                     [] {
                       PrefetchRequest r;
                       // Spans all eight columns but only the upper rows, so it needs two spatial
                       // chunks, and two temporal chunks make four.
                       r.bbox = std::vector<double>{0, 0, 8, 3};
                       r.time = AllTimes{};
                       return r;
                     },
                     4},
        PrefetchCase{"bbox_one_frame",
                     [] {
                       PrefetchRequest r;
                       r.bbox = std::vector<double>{0, 0, 3, 3};
                       // Frame 3 lies in the second temporal chunk only, so the small box in one
                       // cell needs a single chunk.
                       r.time = TimeSpec{FrameIndex{3}};
                       return r;
                     },
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefetchRouting, InterpolatedTimePicksTheNearestFramesTemporalChunk) {
  // Frames 1 and 2 (the second and third days) lie in different temporal chunks.
  struct Case {
    const char* at;
    std::vector<int64_t> key;
  };
  // Eleven o'clock on the second day is 11 hours from frame 1 and 13 from frame 2, so it goes to
  // the first temporal chunk. Two hours later the distances swap and the second chunk is chosen.
  for (const Case& c :
       {Case{"2024-01-02T11:00:00", {0, 0, 0}}, Case{"2024-01-02T13:00:00", {1, 0, 0}}}) {
    Cube cube(split(grid(4), 2));
    split_time(cube, 2);
    // Interpolation has to be on, since neither timestamp is stored and an observed lookup would
    // refuse it.
    EXPECT_EQ(prefetch(cube.source(), at(kSameChunk, text(c.at), true)), 1);
    EXPECT_EQ(cube.decoders.acquired_keys, std::vector<std::vector<int64_t>>{c.key}) << c.at;
  }
}

TEST(PrefetchOrder, ChunksAreAcquiredInTheOrderFirstMet) {
  Cube cube(grid(2));
  // In turn these fall into chunks (0, 1, 1), (0, 0, 0), (0, 1, 1) again, (0, 0, 1) and (0, 0, 0)
  // again. Order by key would put (0, 0, 0) first, so the expected list tells the two orders
  // apart.
  const Points pts = at_pixels({{5, 5}, {0, 0}, {5, 6}, {0, 7}, {1, 1}});
  EXPECT_EQ(prefetch(cube.source(), at(pts)), 3);
  EXPECT_EQ(cube.decoders.acquired_keys,
            (std::vector<std::vector<int64_t>>{{0, 1, 1}, {0, 0, 0}, {0, 0, 1}}));
}

TEST(PrefetchRefusal, ChecksInOrder) {
  Cube cube(grid(2));
  PrefetchRequest none;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { prefetch(cube.source(), none); }),
            "provide exactly one of points= or bbox=");
  PrefetchRequest slice = at(kSameChunk, TimeSlice{}, true);
  // The slice and the shape are both wrong, and the message must be about the slice: times are
  // checked before points, as in a query.
  slice.points->shape = {3};
  EXPECT_EQ(testutil::message_of<ValueError>([&] { prefetch(cube.source(), slice); }),
            "slice time selection requires observed timestamps");
  const std::vector<double> triple = {1, 2, 3};
  PrefetchRequest flat3 = at(kSameChunk);
  // A flat triple gets the general (N, 2) message here, whereas a query words it as a point that
  // must be an (x, y) pair.
  flat3.points = PointArray{{3}, triple};
  EXPECT_EQ(testutil::message_of<ValueError>([&] { prefetch(cube.source(), flat3); }),
            "points must have shape (N, 2)");
  PrefetchRequest flat2 = at(kSameChunk);
  // A bare pair is still accepted as one point, so the refusal above is about the length and not
  // about having one dimension.
  flat2.points = PointArray{{2}, std::span<const double>(kSameChunk.xy).first(2)};
  EXPECT_EQ(prefetch(cube.source(), flat2), 1);
  // A timestamp that is not stored is refused when interpolation is off, even though prefetch
  // reads no values.
  PrefetchRequest missing = at(kSameChunk, text("2024-05-01"));
  EXPECT_THROW(prefetch(cube.source(), missing), ValueError);
}

// Groups follow their first points and keep their points ascending, however many points
// come before a chunk's first one.
TEST(PointGroups, FollowTheirFirstPointsAcrossManyPoints) {
  Cube cube(grid(2));
  std::vector<std::pair<double, double>> pixels;
  for (int i = 0; i < 40000; ++i) {
    if (i < 20000) {
      pixels.emplace_back(5, 6);  // chunk (0, 1, 1)
    } else if (i < 30000) {
      // Even positions go to pixel (1, 6) and odd ones to (5, 1). Since 20000 is even, chunk (0,
      // 0, 1) is met before (0, 1, 0), and each gets 5000 of the 10000 points.
      pixels.emplace_back(i % 2 ? 5 : 1, i % 2 ? 1 : 6);  // (0, 1, 0) and (0, 0, 1) in turn
    } else {
      pixels.emplace_back(i % 4, i % 3);  // (0, 0, 0)
    }
  }
  const Result r = run(cube, points_query(at_pixels(pixels)));
  // The order of first points differs from key order, in which (0, 0, 0) would lead although its
  // first point comes only at 30000.
  EXPECT_EQ(cube.decoders.acquired_keys,
            (std::vector<std::vector<int64_t>>{{0, 1, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}}));
  EXPECT_EQ(cube.decoder({0, 1, 1})->point_calls.at(0).rows.size(), 20000u);
  EXPECT_EQ(cube.decoder({0, 0, 1})->point_calls.at(0).rows.size(), 5000u);
  EXPECT_EQ(cube.decoder({0, 0, 0})->point_calls.at(0).rows.size(), 10000u);
  // Takes both ends of each run of points and both of the alternating chunks, where a slip in
  // grouping by one position would show.
  for (const int i : {0, 19999, 20000, 20001, 29999, 30000, 35001, 39999}) {
    const auto [row, col] = pixels[static_cast<size_t>(i)];
    // Chunk cell of the pixel. For i = 20001 the pixel is (5, 1), so gy = 1 and gx = 0, giving
    // chunk number 3 with local row 1 and column 1.
    const int64_t gy = static_cast<int64_t>(row) / 4, gx = static_cast<int64_t>(col) / 4;
    for (int64_t t = 0; t < 2; ++t) {
      EXPECT_EQ(r.values[(static_cast<size_t>(i) * 2 + static_cast<size_t>(t)) * 3 + 1],
                sample(1 + gy * 2 + gx, {t, {}, static_cast<int64_t>(row) - 4 * gy,
                                         static_cast<int64_t>(col) - 4 * gx, 1}))
          << i;
    }
  }
}

// ---- chunk groups decoded side by side ----

// Groups whose decoders run on worker threads give the bytes and the reader calls of the
// same query decoded one group at a time, also when only two decoders may be held at once.
struct ConcurrentQueryCase {
  const char* name;
  int64_t tile_t;
  TimeSelection time;
  bool interpolate;
};

class ConcurrentGroups : public ::testing::TestWithParam<ConcurrentQueryCase> {};

TEST_P(ConcurrentGroups, GiveTheBytesOfOneGroupAtATime) {
  const ConcurrentQueryCase& c = GetParam();
  // Builds the layout anew for each cube, with overlap in time only when time is split.
  auto layout = [&] {
    Layout l = split(grid(4), c.tile_t);
    l.overlap = 1;
    l.t_overlap = c.tile_t ? 1 : 0;
    return l;
  };
  auto cube_of = [&] {
    auto cube = std::make_unique<Cube>(layout());
    if (c.tile_t) split_time(*cube, 2);
    return cube;
  };
  std::vector<std::pair<double, double>> pixels;
  // Rows -1 and 8 are outside the grid, so points without a chunk are mixed in. The column moves
  // with the row: row 2 with col 3 gives 13 % 8 = 5. This spreads neighbouring points over
  // different chunks and into the overlaps.
  for (int r = -1; r < 9; ++r) {
    for (int col = 0; col < 8; col += 3) pixels.emplace_back(r, (col + r * 5) % 8);
  }
  const Points pts = at_pixels(pixels);
  // The reference run holds one decoder at a time and never turns concurrency on.
  auto serial = cube_of();
  const Result want = run(*serial, points_query(pts, c.time, Bands{int64_t{2}, int64_t{0}},
                                                c.interpolate));
  // A limit of 2 forces the groups into several batches, and SIZE_MAX allows them all at once.
  // Both must match the serial run.
  for (const size_t holds : {size_t{2}, SIZE_MAX}) {
    auto cube = cube_of();
    cube->run_concurrently();
    const Result got = run(*cube, points_query(pts, c.time, Bands{int64_t{2}, int64_t{0}},
                                               c.interpolate),
                           holds);
    EXPECT_EQ(got.shape, want.shape);
    EXPECT_TRUE(testfix::same_floats(got.values, want.values)) << holds;
    // Decoding may run in parallel, but acquisition must keep the serial order, so the lists are
    // compared element by element.
    EXPECT_EQ(cube->decoders.acquired_keys, serial->decoders.acquired_keys) << holds;
    EXPECT_EQ(cube->decoders.released, cube->decoders.acquired) << holds;
    for (const auto& key : serial->decoders.acquired_keys) {
      const auto& g = cube->decoder(key)->point_calls;
      const auto& w = serial->decoder(key)->point_calls;
      // Has to be an ASSERT: the loop below indexes w by g's length and would read past the end if
      // the logs differed in size.
      ASSERT_EQ(g.size(), w.size()) << holds;
      for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g[i].kind, w[i].kind);
        EXPECT_EQ(g[i].rows, w[i].rows);
        EXPECT_EQ(g[i].cols, w[i].cols);
        EXPECT_EQ(g[i].t_indices, w[i].t_indices);
        EXPECT_EQ(g[i].t_idx, w[i].t_idx);
        EXPECT_EQ(g[i].t_norm, w[i].t_norm);
      }
    }
  }
}

// The names tell the path each case takes. The per-time case uses frames 1 and 2, which lie in
// different temporal chunks, so its groups differ in time as well as in space.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConcurrentGroups,
    ::testing::Values(
        ConcurrentQueryCase{"full_series", 0, AllTimes{}, false},
        ConcurrentQueryCase{"observed_fused", 0,
                            TimeList{{FrameIndex{3}, FrameIndex{0}, FrameIndex{3}}}, false},
        ConcurrentQueryCase{"per_time", 2, TimeList{{FrameIndex{1}, FrameIndex{2}}}, false},
        ConcurrentQueryCase{"interpolated", 2, TimeList{{NormTime{0.2}, NormTime{0.7}}}, true},
        ConcurrentQueryCase{"series_per_point", 2, AllTimes{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- answers written into places ----

// Point i's answer at row rows[i] of a larger array, its times a layer apart: the values
// query_into gives, every element at no place left as it was, on each path.
class Places : public ::testing::TestWithParam<ConcurrentQueryCase> {};

TEST_P(Places, HoldTheValuesOfQueryIntoAndNothingElse) {
  const ConcurrentQueryCase& c = GetParam();
  Cube cube(split(grid(3, kSensors), c.tile_t));
  if (c.tile_t) split_time(cube, 2);
  // Inside, outside and on every tile, in rows written in reverse with gaps.
  const Points pts = at_pixels({{1, 1}, {-1, 3}, {6, 5}, {3, 7}});
  const QueryRequest r = points_query(pts, c.time, Bands{int64_t{2}, int64_t{0}}, c.interpolate);
  const Result want = run(cube, r);
  const QueryPlan plan = plan_query(cube.source(), r);
  // Two bands in a row stride of 3 leave one unused value after each answer. The largest row ends
  // at 7 * 3 + 1 = 22, below the time stride of 30, so the layers cannot overlap.
  const size_t T = plan.times.size(), C = 2, row_stride = 3, time_stride = 30;
  const std::vector<int64_t> rows = {7, 5, 2, 0};
  // Every element starts at 7, which makes a stray write visible in the gaps, in the unused rows
  // and at the end of each layer.
  std::vector<float> got(T * time_stride, 7.0f), expect = got;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t t = 0; t < T; ++t) {
      for (size_t k = 0; k < C; ++k) {
        // Point 0 at the second time, second band goes to 7 * 3 + 30 + 1 = 52, and comes from
        // value (0 * T + 1) * 2 + 1 = 3 of the plain result.
        expect[rows[i] * row_stride + t * time_stride + k] = want.values[(i * T + t) * C + k];
      }
    }
  }
  query_into_places(cube.source(), plan, got, {rows, row_stride, time_stride});
  EXPECT_TRUE(testfix::same_floats(got, expect));
  EXPECT_EQ(cube.decoders.released, cube.decoders.acquired);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Places,
    ::testing::Values(
        ConcurrentQueryCase{"full_series", 0, AllTimes{}, false},
        ConcurrentQueryCase{"observed_fused", 0, TimeList{{FrameIndex{2}, FrameIndex{0}}}, false},
        ConcurrentQueryCase{"one_time", 0, TimeSpec{FrameIndex{1}}, false},
        ConcurrentQueryCase{"per_time", 2, TimeList{{FrameIndex{0}, FrameIndex{2}}}, false},
        ConcurrentQueryCase{"interpolated", 2, TimeList{{NormTime{0.2}, NormTime{0.7}}}, true},
        ConcurrentQueryCase{"series_per_point", 2, AllTimes{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceChecks, RefuseWhatTheyCannotHold) {
  Cube cube(grid());
  const Points pts = at_pixels({{1, 1}, {2, 2}});
  const QueryPlan plan = plan_query(cube.source(), points_query(pts, TimeSpec{FrameIndex{0}}));
  // Two points of three bands at one time need six values; twelve leave room for rows spaced four
  // apart.
  std::vector<float> out(12, 0.0f);
  // In order: too few places, a row past the end, a negative row, and a pair that just fits.
  const std::vector<int64_t> one = {0}, far = {0, 3}, below = {-1, 0}, fits = {0, 2};
  EXPECT_EQ(testutil::message_of<ValueError>(
                [&] { query_into_places(cube.source(), plan, out, {one, 3, 0}); }),
            "1 places for 2 points");
  EXPECT_EQ(testutil::message_of<ValueError>(
                [&] { query_into_places(cube.source(), plan, out, {below, 3, 0}); }),
            "place row -1 is negative");
  // Row 3, four values apart, ends at 15.
  EXPECT_EQ(testutil::message_of<ValueError>(
                [&] { query_into_places(cube.source(), plan, out, {far, 4, 0}); }),
            "point places reach past the 12 values of the output");
  // Row 2 starts at 8 and its three bands end before 11, within the 12 values. The time stride may
  // be 0 because only one time is written.
  query_into_places(cube.source(), plan, out, {fits, 4, 0});  // the last band at 10 of 12
  const Result want = run(cube, points_query(pts, TimeSpec{FrameIndex{0}}));
  // Skips positions 3 to 7 and 11, which belong to no place, and lines up the rest in the order of
  // the plain result.
  EXPECT_TRUE(testfix::same_floats({out[0], out[1], out[2], out[8], out[9], out[10]},
                                   want.values));

  QueryRequest box;
  box.bbox = std::vector<double>{0, 0, 2, 2};
  // Planning a box is fine in itself; the refusal comes only when its plan is handed to
  // query_into_places, since a box has no points to match with rows.
  const QueryPlan boxed = plan_query(cube.source(), box);
  EXPECT_EQ(testutil::message_of<ValueError>(
                [&] { query_into_places(cube.source(), boxed, out, {one, 3, 0}); }),
            "only a point query answers into places");
}

}  // namespace
}  // namespace zema::dataset
