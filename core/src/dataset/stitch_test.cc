/*
 * Checks how reads of a chunked image cube are planned, decoded and stitched together. The first
 * tests call pure helpers: seam weights, chunk extents, the frame a normalised time maps to, and
 * the bands a sensor did not measure. The later ones build a Cube from a Layout, make a plan from
 * its source, let extract_into fill a buffer sized by that plan, and compare the values and the
 * fake decoders' records. Those records build up in the Cube, so tests that count decodes start
 * from a fresh one. Requests refused while planning must leave no decoder acquired.
 */
#include "zema/dataset/stitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "dataset/fake_chunk_decoders.h"
#include "dataset/stitch_fixture.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/dataset/series.h"

namespace zema::dataset {
namespace {

using testfix::Cube;
using testfix::sample;
using testing::LocalSample;
using testutil::message_of;
// NaN compares unequal to everything, itself included, so a test that expects it has to go through
// std::isnan instead of EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- seam weights, extents, routing, unobserved bands ----

struct FeatherCase {
  const char* name;
  int64_t first, last;  // positions first..last
  // Core and stored extents, both half-open. What the stored extent adds to the core is the halo:
  // core 10..20 inside stored 6..24 leaves four positions of ramp on either side.
  int64_t c_lo, c_hi, s_lo, s_hi;
  std::vector<double> weights;
};

class Feather : public ::testing::TestWithParam<FeatherCase> {};

// Before the core the weight is (i + 0.5 - s_lo) / (c_lo - s_lo), after it (s_hi - i - 0.5) /
// (s_hi - c_hi). With stored 6..24 around core 10..20, position 6 gives 0.5 / 4 = 0.125, and so
// does position 23. The half step keeps weights inside the halo strictly between 0 and 1; past the
// stored extent they drop to 1e-6, not to 0.
TEST_P(Feather, RampsAcrossTheHalo) {
  const FeatherCase& c = GetParam();
  std::vector<int64_t> idx;
  for (int64_t i = c.first; i <= c.last; ++i) idx.push_back(i);
  std::vector<double> w(idx.size());
  feather_1d(idx, c.c_lo, c.c_hi, c.s_lo, c.s_hi, w);
  // Exact comparison works because these ramps are quarters and eighths, which binary floating
  // point holds without rounding. A halo three positions wide might need a tolerance.
  EXPECT_EQ(w, c.weights);
}

// Without a halo the weight stays 1 even far from the core, at 0 or 30 against 10..20, so the 1e-6
// floor does not apply there. In the inverted case both ramps cover positions 4 and 5: the left
// one would give 0.625 and 0.875, the right one gives 3.5 / 4 = 0.875 and 2.5 / 4 = 0.625.
INSTANTIATE_TEST_SUITE_P(
    Cases, Feather,
    ::testing::Values(
        FeatherCase{"both_halos", 5, 24, 10, 20, 6, 24, {1e-6, 0.125, 0.375, 0.625, 0.875, 1,   1,
                                                         1,    1,     1,     1,     1,     1,   1,
                                                         1,    0.875, 0.625, 0.375, 0.125, 1e-6}},
        FeatherCase{"no_halo_is_one_everywhere", 0, 30, 10, 20, 10, 20,
                    std::vector<double>(31, 1.0)},
        // At the image edge the stored extent starts at the core: only the far side ramps.
        FeatherCase{"one_sided",
                    0,
                    13,
                    0,
                    10,
                    0,
                    12,
                    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.75, 0.25, 1e-6, 1e-6}},
        // A core whose end lies before its start: the right-hand rule wins where both apply.
        FeatherCase{"inverted_core", 4, 5, 6, 4, 2, 8, {0.875, 0.625}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkExtentOf, CoreDefaultsToTheAxisAndStoredIsClipped) {
  format::ChunkEntry e{{0, 1, 0}, {{"y", 10, 20}, {"x", 0, 8}}, "c", 0};
  // The axis lengths are 5 frames, 24 rows and 8 columns, and the halo is 4 in space and 2 in
  // time. Rows grow to 10 - 4 = 6 and 20 + 4 = 24. Time would reach -2..7 and columns -4..12, so
  // both are cut back to their axes.
  const ChunkExtent x = chunk_extent(e, 5, 24, 8, Halo{4, 2});
  EXPECT_EQ(x.core_t, (IndexRange{0, 5}));
  EXPECT_EQ(x.stored_t, (IndexRange{0, 5}));
  EXPECT_EQ(x.core_y, (IndexRange{10, 20}));
  EXPECT_EQ(x.stored_y, (IndexRange{6, 24}));
  EXPECT_EQ(x.stored_x, (IndexRange{0, 8}));
  // Halos too large for any sum saturate instead of wrapping.
  const ChunkExtent big = chunk_extent(e, 5, 24, 8, Halo{INT64_MAX, INT64_MAX});
  // 20 + INT64_MAX does not fit a signed 64-bit integer, so plain addition would be undefined
  // behaviour; the expected result is simply the full axis.
  EXPECT_EQ(big.stored_y, (IndexRange{0, 24}));
}

TEST(TnormToFrameIndex, RoundsHalfToEvenAndClamps) {
  struct Case {
    int64_t frames;
    double t_norm;
    int64_t frame;
  };
  for (const Case& c :
       {Case{0, 0.9, 0}, Case{1, 0.9, 0}, Case{6, 0.5, 2}, Case{6, 0.7, 4}, Case{6, 0.3, 2},
        Case{6, -0.3, 0}, Case{6, 1.7, 5}, Case{8, 0.5, 4}, Case{6, 1e300, 5}}) {
    EXPECT_EQ(tnorm_to_frame_index(c.t_norm, c.frames), c.frame) << c.frames << " " << c.t_norm;
  }
  // NaN has no nearest frame and no side to clamp to, so it is an error and not some arbitrary
  // index.
  EXPECT_THROW(tnorm_to_frame_index(std::nan(""), 6), ValueError);
}

TimeRules rules_of(std::vector<std::string> values, Json start = nullptr, Json end = nullptr) {
  auto t = std::make_shared<format::TimeInfo>();
  t->values = Json::array();
  for (auto& v : values) t->values.push_back(v);
  t->global_start = std::move(start);
  t->global_end = std::move(end);
  // The loop only copies out of values, so its size is still right here, and the count has to be
  // taken from it since t is moved away in the next statement.
  const auto n = static_cast<int64_t>(values.size());
  return TimeRules(std::move(t), n);
}

// The time is first turned into an instant within the span, then the closest stored frame wins. In
// the span case 0.8 x 6 days is 4.8 days after Jan 1, which lies 0.2 days from Jan 6 but 0.8 from
// Jan 5.
TEST(RoutingFrame, NearestStoredFrameToTheInstant) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    Json start, end;
    double t_norm;
    int64_t frame;
  };
  const std::vector<std::string> six = {"2024-01-01", "2024-01-02", "2024-01-03",
                                        "2024-01-04", "2024-01-05", "2024-01-06"};
  for (const Case& c : {
           // Evenly spaced from first to last: the plain rounding, ties to even.
           Case{"even_0.5", six, nullptr, nullptr, 0.5, 2},
           Case{"even_0.7", six, nullptr, nullptr, 0.7, 4},
           Case{"even_0.3", six, nullptr, nullptr, 0.3, 2},
           Case{"even_below", six, nullptr, nullptr, -0.3, 0},
           Case{"even_above", six, nullptr, nullptr, 1.7, 5},
           // A span to the day after the last frame: 0.8 is Jan 5 19:12, nearest frame 5,
           // where rounding 0.8 x 5 gives frame 4.
           Case{"span_past_last", six, "2024-01-01", "2024-01-07", 0.8, 5},
           // An uneven axis: 0.5 of Jan 1..Jan 21 is Jan 11, nearest the third frame.
           Case{"uneven", {"2024-01-01", "2024-01-02", "2024-01-10", "2024-01-21"}, nullptr,
                nullptr, 0.5, 2},
       }) {
    TimeRules rules = rules_of(c.values, c.start, c.end);
    EXPECT_EQ(routing_frame(rules, c.t_norm, static_cast<int64_t>(c.values.size())), c.frame)
        << c.name;
  }
  // With no time record there are no instants to compare, and the result is that of plain
  // rounding: 0.5 x 5 = 2.5, to even 2.
  TimeRules none(nullptr, 6);
  EXPECT_EQ(routing_frame(none, 0.5, 6), 2);
  TimeRules rules = rules_of(six);
  EXPECT_THROW(routing_frame(rules, std::nan(""), 6), ValueError);
}

// Frame 0 by sensor 1 (red, nir), frame 1 by sensor 2 (all three), frame 2 by sensor 9
// (unknown).
constexpr const char* kSensors =
    R"("bands": [{"name": "red"}, {"name": "nir"}, {"name": "swir"}],
       "time": {"values": ["2024-01-01", "2024-01-02", "2024-01-03"], "sensor_id": [1, 2, 9]},
       "sensors": [{"id": 1, "name": "a", "bands": ["red", "nir"]},
                   {"id": 2, "name": "b", "bands": ["red", "nir", "swir"]}])";

struct FlagCase {
  const char* name;
  // Members of a JSON object without the outer braces, so a test can append further keys after a
  // comma.
  std::string meta_keys;
  int64_t t_idx;
  std::vector<int64_t> bands;
  // Holds no value when nothing needs filling. Otherwise there is one flag per entry of bands, in
  // the order of that list and not of the dataset.
  std::optional<std::vector<bool>> flags;
};

class UnobservedFlags : public ::testing::TestWithParam<FlagCase> {};

// Frame 0 comes from sensor 1, which lacks swir, so asking for bands {2, 0, 1} flags the first
// entry alone. Here -1 does not count from the end: it is just another index outside the bands,
// unlike in plan_read, which resolves it first.
TEST_P(UnobservedFlags, FlagsWhatTheSensorDidNotMeasure) {
  const FlagCase& c = GetParam();
  const format::Meta meta = testfix::meta_of(c.meta_keys);
  EXPECT_EQ(unobserved_flags(meta, c.t_idx, c.bands), c.flags);
}

// Where the sensor of a frame cannot be told, because ids are absent, the id is unknown, the frame
// is out of range or the table is empty, nothing is flagged. Lack of knowledge is not taken for a
// missing measurement.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnobservedFlags,
    ::testing::Values(
        FlagCase{"flags_unmeasured", kSensors, 0, {2, 0, 1}, std::vector<bool>{true, false, false}},
        // An index outside the bands, a negative one too, has no name and so no measurement.
        FlagCase{"outside_counts_unmeasured",
                 kSensors,
                 1,
                 {0, -1, 3},
                 std::vector<bool>{false, true, true}},
        FlagCase{"all_measured", kSensors, 1, {0, 1, 2}, std::nullopt},
        FlagCase{"unknown_sensor", kSensors, 2, {2}, std::nullopt},
        FlagCase{"frame_past_ids", kSensors, 3, {2}, std::nullopt},
        FlagCase{"negative_frame", kSensors, -1, {2}, std::nullopt},
        FlagCase{"no_sensor_ids",
                 R"("sensors": [{"id": 1, "name": "a", "bands": ["B1"]}])",
                 0,
                 {1},
                 std::nullopt},
        FlagCase{"empty_sensor_table",
                 R"("time": {"values": ["2024-01-01"], "sensor_id": [1]}, "sensors": [])",
                 0,
                 {1},
                 std::nullopt},
        // Without band records, bands are named B1, B2, ... (the fixture has two bands).
        FlagCase{"default_names",
                 R"("time": {"values": ["2024-01-01"], "sensor_id": [1]},
                    "sensors": [{"id": 1, "name": "a", "bands": ["B2"]}])",
                 0,
                 {0, 1},
                 std::vector<bool>{true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillUnobserved, OverwritesFlaggedPositionsOfEveryPixelInPlace) {
  const format::Meta meta = testfix::meta_of(std::string(kSensors) + R"(, "missing_fill": -9)");
  std::vector<float> values = {1, 2, 3, 4, 5, 6};  // two pixels of bands [2, 0, 1]
  const std::vector<int64_t> bands = {2, 0, 1};
  // Bands are the last axis, so the flagged first entry of the list sits at values[0] and again
  // one pixel later at values[3]. The -9 written there is the missing_fill of the metadata.
  fill_unobserved_last_axis(meta, values, 0, bands);
  EXPECT_EQ(values, (std::vector<float>{-9, 2, 3, -9, 5, 6}));
  fill_unobserved_last_axis(meta, values, 1, bands);  // all measured: unchanged
  EXPECT_EQ(values, (std::vector<float>{-9, 2, 3, -9, 5, 6}));
}

// ---- window reads without halo: 2 x 2 chunks of 4 x 4 ----

struct WindowCase {
  const char* name;
  // A window is column offset, row offset, width, height, while the shape is height, width, bands:
  // {5, 1, 2, 3} yields {3, 2, 3}. A rowcol names the row first and drops both spatial axes,
  // leaving only the bands.
  SpatialSelector where;
  // No value asks for all bands, whereas an empty list asks for none.
  std::optional<std::vector<int64_t>> bands;
  std::vector<int64_t> shape;
  int decodes;
};

class NoHaloRead : public ::testing::TestWithParam<WindowCase> {};

// The 8 x 8 grid has seams at row 4 and column 4, so the decodes can be counted by hand: columns
// 2..5 with rows 3..4 cross both seams and need all four chunks.
TEST_P(NoHaloRead, EachPixelComesFromTheChunkThatHoldsIt) {
  const WindowCase& c = GetParam();
  Cube cube(testfix::tiles_2x2());
  const ExtractPlan plan = plan_read(cube.source(), FrameIndex{1}, c.where, c.bands);
  ASSERT_EQ(plan.shape, c.shape);
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  EXPECT_EQ(cube.decoders.acquired, c.decodes);
  // The holds must be back by the time extract_into returns.
  EXPECT_EQ(cube.decoders.released, c.decodes);
  EXPECT_TRUE(testfix::same_floats(out, cube.expected(plan, 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NoHaloRead,
    ::testing::Values(
        WindowCase{
            "inside_one_chunk", {.window = std::vector<double>{5, 1, 2, 3}}, {}, {3, 2, 3}, 1},
        WindowCase{"across_four", {.window = std::vector<double>{2, 3, 4, 2}}, {}, {2, 4, 3}, 4},
        WindowCase{"whole_grid", {}, {}, {8, 8, 3}, 4},
        WindowCase{"point", {.rowcol = std::vector<double>{6, 1}}, {}, {3}, 1},
        WindowCase{"one_band_keeps_its_axis",
                   {.window = std::vector<double>{0, 0, 8, 2}},
                   std::vector<int64_t>{2},
                   {2, 8, 1},
                   2},
        WindowCase{"bands_in_list_order",
                   {.window = std::vector<double>{3, 3, 2, 2}},
                   std::vector<int64_t>{2, 0, -1, 2},
                   {2, 2, 4},
                   4},
        // An empty list is a result without bands, and nothing to decode.
        WindowCase{"empty_list_is_no_band",
                   {.window = std::vector<double>{0, 0, 2, 3}},
                   std::vector<int64_t>{},
                   {3, 2, 0},
                   0},
        // Pixels off the grid keep the fill.
        WindowCase{"reaching_off_the_grid",
                   {.window = std::vector<double>{-2, 6, 4, 4}},
                   {},
                   {4, 4, 3},
                   1},
        WindowCase{"empty_window", {.window = std::vector<double>{2, 2, 0, 3}}, {}, {3, 0, 3}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoHaloReadParts, EachChunkDecodesOnlyItsIntersection) {
  Cube cube(testfix::tiles_2x2());
  const ExtractPlan plan =
      plan_read(cube.source(), FrameIndex{0}, {.window = std::vector<double>{2, 3, 4, 2}}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  // Reads back the one window a chunk was asked for, as frame, row offset, column offset, height,
  // width. Offsets count from the chunk's own corner, not from that of the grid.
  auto only = [&](std::vector<int64_t> key) {
    const auto& w = cube.decoder(key)->windows;
    EXPECT_EQ(w.size(), 1u);
    return std::vector<int64_t>{*w[0].t_idx, w[0].row_off, w[0].col_off, w[0].height, w[0].width};
  };
  // Rows 3..4 and columns 2..5 of the grid.
  EXPECT_EQ(only({0, 0, 0}), (std::vector<int64_t>{0, 3, 2, 1, 2}));
  // Global columns 4..5 become 0..1 because this chunk starts at column 4; row 3 stays 3 because
  // it starts at row 0.
  EXPECT_EQ(only({0, 0, 1}), (std::vector<int64_t>{0, 3, 0, 1, 2}));
  EXPECT_EQ(only({0, 1, 0}), (std::vector<int64_t>{0, 0, 2, 1, 2}));
  EXPECT_EQ(only({0, 1, 1}), (std::vector<int64_t>{0, 0, 0, 1, 2}));
}

TEST(NoHaloReadParts, PixelsNoChunkCoversHoldTheMissingFill) {
  for (const char* fill : {"", R"("missing_fill": -7.5)"}) {
    testfix::Layout layout = testfix::tiles_2x2();
    layout.meta_keys = fill;
    // Leaves rows 4..7 of columns 4..7 without data. There is no halo in this layout, so no
    // neighbour reaches into them.
    layout.absent = {{0, 1, 1}};
    Cube cube(layout);
    const ExtractPlan plan = plan_read(cube.source(), FrameIndex{0}, {}, {});
    std::vector<float> out(static_cast<size_t>(plan.size()));
    extract_into(cube.source(), plan, out);
    const float expected = *fill ? -7.5f : kNaN;
    // Row 7, column 7, band 0 of a flat buffer with eight columns and three bands, which is index
    // 189.
    const float got = out[(7 * 8 + 7) * 3];
    EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << fill;
    EXPECT_TRUE(testfix::same_floats(out, cube.expected(plan, 0)));
  }
}

TEST(NoHaloReadParts, TemporalChunksCountFramesFromTheirStart) {
  testfix::Layout l = testfix::tiles_2x2();
  l.frames = 6;
  l.tile_t = 3;
  Cube cube(l);
  const ExtractPlan plan = plan_read(cube.source(), FrameIndex{4}, {}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  EXPECT_TRUE(testfix::same_floats(out, cube.expected(plan, 4)));
  // Chunks of three frames start at 0 and 3, so frame 4 of the dataset is frame 1 of the second
  // chunk.
  EXPECT_EQ(*cube.decoder({1, 0, 0})->windows.at(0).t_idx, 1);
  EXPECT_TRUE(cube.decoder({0, 0, 0})->windows.empty());
}

// ---- window reads with a spatial halo ----

// Two chunks stacked in rows, cores [0, 10) and [10, 20), overlap 4: stored [0, 14), [6, 20).
testfix::Layout stacked(testfix::SampleFnKind kind) {
  testfix::Layout l;
  l.frames = 1;
  l.height = 20;
  l.width = 3;
  l.bands = 1;
  l.tile_h = 10;
  l.tile_w = 3;
  // The overlap is added on both sides of a core and then cut to the image, so each chunk has a
  // halo only towards its neighbour.
  l.overlap = 4;
  l.kind = kind;
  return l;
}

TEST(HaloRead, BlendsAcrossTheSeamWithFeatherWeights) {
  Cube cube(stacked(testfix::SampleFnKind::kChunkConstant));  // chunk k gives k everywhere
  // One column and one band, so out[r] is grid row r.
  const ExtractPlan plan =
      plan_read(cube.source(), FrameIndex{0}, {.window = std::vector<double>{1, 0, 1, 20}}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  const float a = 1, b = 2;
  // Row 6 is in the first core, weight 1, and is the outermost halo row of the second chunk,
  // weight 0.5 / 4 = 0.125. That makes 1.25 / 1.125, about 1.11. The division is needed because
  // the two weights do not add up to 1.
  EXPECT_FLOAT_EQ(out[6], (1.0f * a + 0.125f * b) / 1.125f);
  // Row 10 is in the second core, and the first chunk weighs (14 - 10 - 0.5) / 4 = 0.875, giving
  // 2.875 / 1.875, about 1.53.
  EXPECT_FLOAT_EQ(out[10], (0.875f * a + 1.0f * b) / 1.875f);
  // Rows 0..5 are stored by the first chunk alone and rows 14..19 by the second alone, so their
  // values must come through exactly.
  for (int r : {0, 5}) EXPECT_EQ(out[r], a) << r;
  for (int r : {14, 19}) EXPECT_EQ(out[r], b) << r;
}

TEST(HaloRead, PixelsOutsideOtherExtentsAreTheirChunksLocalValues) {
  Cube cube(stacked(testfix::SampleFnKind::kCoordinates));
  const ExtractPlan plan = plan_read(cube.source(), FrameIndex{0}, {}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  // The second chunk counts rows from its stored start, row 6.
  EXPECT_EQ(out[2 * 3 + 1], sample(1, {0, {}, 2, 1, 0}));
  // Row 17 is row 17 - 6 = 11 of the second chunk. Using its core start instead would give 7 and a
  // sample from the wrong place.
  EXPECT_EQ(out[17 * 3 + 2], sample(2, {0, {}, 11, 2, 0}));
  // Each chunk decoded its whole stored extent, no more.
  const auto& w2 = cube.decoder({0, 1, 0})->windows;
  ASSERT_EQ(w2.size(), 1u);
  // Fourteen rows are the stored rows 6..20, halo included, although the core has only ten.
  EXPECT_EQ((std::vector<int64_t>{w2[0].row_off, w2[0].col_off, w2[0].height, w2[0].width}),
            (std::vector<int64_t>{0, 0, 14, 3}));
}

TEST(HaloRead, NanFromOneContributorIsNanInTheBlend) {
  testfix::Layout l = stacked(testfix::SampleFnKind::kChunkConstant);
  l.nan_at = {{{0, 1, 0}, 2}};  // the second chunk masks its local row 2, global row 8
  Cube cube(l);
  const ExtractPlan plan = plan_read(cube.source(), FrameIndex{0}, {}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  // The first chunk has a valid value here with the larger weight, yet the blend does not fall
  // back on it: the NaN carries through the weighted sum.
  EXPECT_TRUE(std::isnan(out[8 * 3]));
  // Row 7 is the second chunk's local row 1, also inside the shared halo, which shows that only
  // the masked row is lost.
  EXPECT_FALSE(std::isnan(out[7 * 3]));
}

TEST(HaloRead, UncoveredPixelsHoldTheFill) {
  testfix::Layout l = testfix::tiles_2x2();
  l.overlap = 1;
  l.absent = {{0, 1, 1}};
  l.meta_keys = R"("missing_fill": -1)";
  Cube cube(l);
  const ExtractPlan plan = plan_read(cube.source(), FrameIndex{0}, {}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(cube.source(), plan, out);
  EXPECT_EQ(out[(7 * 8 + 7) * 3 + 1], -1.0f);
  // With an overlap of 1 the three remaining chunks reach one row or column past their cores, so
  // row 4, column 4 is still covered while row 7, column 7 is covered by none.
  EXPECT_NE(out[(4 * 8 + 4) * 3 + 1], -1.0f);  // inside the neighbours' halos
}

// ---- temporal halo: cores [0, 10) and [10, 20), t_overlap 2 ----

testfix::Layout two_segments() {
  testfix::Layout l;
  l.frames = 20;
  l.height = 2;
  l.width = 2;
  l.bands = 1;
  l.tile_t = 10;
  l.tile_h = 2;
  l.tile_w = 2;
  // Two frames are added on each side and cut to the 20 that exist: the first chunk stores [0,
  // 12), the second [8, 20), and both hold frames 8 to 11.
  l.t_overlap = 2;
  l.kind = testfix::SampleFnKind::kCoordinates;
  return l;
}

TEST(TemporalHaloRead, FramesInTheHaloBlendBothChunks) {
  Cube cube(two_segments());
  struct Case {
    int64_t frame;
    // Weights of the first and the second chunk; 0 stands for a chunk that does not store the
    // frame.
    float w1, w2;
  };
  // Frame 8 is the second chunk's first stored frame, (8 + 0.5 - 8) / 2 = 0.25, and frame 11
  // mirrors it in the first, (12 - 11 - 0.5) / 2 = 0.25. Frames 7 and 12 lie just outside the
  // shared stretch.
  for (const Case& c : {Case{8, 1.0f, 0.25f}, Case{9, 1.0f, 0.75f}, Case{10, 0.75f, 1.0f},
                        Case{11, 0.25f, 1.0f}, Case{7, 1.0f, 0.0f}, Case{12, 0.0f, 1.0f}}) {
    const ExtractPlan plan =
        plan_read(cube.source(), FrameIndex{c.frame}, {.rowcol = std::vector<double>{1, 0}}, {});
    std::vector<float> out(1);
    extract_into(cube.source(), plan, out);
    const float v1 = sample(1, {c.frame, {}, 1, 0, 0});
    const float v2 = sample(2, {c.frame - 8, {}, 1, 0, 0});  // its stored frames start at 8
    EXPECT_FLOAT_EQ(out[0], (c.w1 * v1 + c.w2 * v2) / (c.w1 + c.w2)) << c.frame;
  }
}

TEST(TemporalHaloRead, InterpolateEvaluatesEachChunkAtItsOwnTime) {
  testfix::Layout l = two_segments();
  // Day 0 to day 19 globally; the chunks trained on days 0..11 and 8..19.
  l.meta_keys = testfix::daily_times(20);
  // Each chunk has its own start and end instant, wider than its core, so one moment has a
  // different normalised time in each of them.
  l.segments = {{"2024-01-01", "2024-01-12"}, {"2024-01-09", "2024-01-20"}};
  Cube cube(l);
  // 0.5 routes to frame round(9.5) = 10, in the halo of both.
  const ExtractPlan plan =
      plan_interpolate(cube.source(), NormTime{0.5}, {.rowcol = std::vector<double>{0, 1}}, {});
  EXPECT_EQ(plan.frame, 10);
  std::vector<float> out(1);
  extract_into(cube.source(), plan, out);
  const auto& w1 = cube.decoder({0, 0, 0})->windows;
  const auto& w2 = cube.decoder({1, 0, 0})->windows;
  ASSERT_EQ(w1.size(), 1u);
  ASSERT_EQ(w2.size(), 1u);
  // An interpolated read hands the decoder a normalised time and no frame number.
  EXPECT_FALSE(w1[0].t_idx.has_value());
  // Halfway through days 0 to 19 is day 9.5. The first chunk spans 11 days from day 0, giving 9.5
  // / 11; the second starts on day 8, giving (9.5 - 8) / 11.
  EXPECT_DOUBLE_EQ(*w1[0].t_norm, 9.5 / 11);
  EXPECT_DOUBLE_EQ(*w2[0].t_norm, 1.5 / 11);
  const float v1 = sample(1, {{}, 9.5 / 11, 0, 1, 0});
  const float v2 = sample(2, {{}, 1.5 / 11, 0, 1, 0});
  // The weights are those of the whole frame 10, 0.75 and 1, although the values are taken at day
  // 9.5.
  EXPECT_FLOAT_EQ(out[0], (0.75f * v1 + 1.0f * v2) / 1.75f);
}

TEST(TemporalHaloRead, SpatialHaloAloneGivesTemporalWeightOne) {
  testfix::Layout l = two_segments();
  l.t_overlap = 0;
  l.overlap = 1;
  Cube cube(l);
  const ExtractPlan plan =
      plan_read(cube.source(), FrameIndex{9}, {.rowcol = std::vector<double>{1, 1}}, {});
  std::vector<float> out(1);
  extract_into(cube.source(), plan, out);
  // Frame 9 is the last of the first core. With no overlap in time the second chunk does not store
  // it, so the value must come out unscaled even though a spatial halo is set.
  EXPECT_EQ(out[0], sample(1, {9, {}, 1, 1, 0}));
  EXPECT_EQ(cube.decoder({1, 0, 0})->windows.size(), 0u);
}

// ---- unobserved bands ----

TEST(UnobservedRead, ReadFillsUnmeasuredBandsAndInterpolateDoesNot) {
  // Both layouts are run so that the fill holds for chunks laid side by side and for blended ones.
  for (const bool halo : {false, true}) {
    testfix::Layout l = testfix::tiles_2x2();
    l.frames = 3;
    l.overlap = halo ? 1 : 0;
    l.meta_keys = std::string(kSensors) + R"(, "missing_fill": -9)";
    Cube cube(l);
    const SpatialSelector where{.window = std::vector<double>{3, 3, 2, 2}};
    // -1 names band 2, the swir, and is flagged as it.
    const ExtractPlan read = plan_read(cube.source(), FrameIndex{0}, where, {{-1, 0}});
    std::vector<float> out(static_cast<size_t>(read.size()));
    extract_into(cube.source(), read, out);
    for (size_t px = 0; px < 4; ++px) {
      EXPECT_EQ(out[px * 2], -9.0f) << halo;  // swir, unmeasured by sensor 1
      EXPECT_NE(out[px * 2 + 1], -9.0f) << halo;
    }
    const ExtractPlan interp = plan_interpolate(cube.source(), FrameIndex{0}, where, {{2, 0}});
    // The buffer still holds -9 from the read, so the check below also shows that the
    // interpolation wrote over those positions.
    extract_into(cube.source(), interp, out);
    for (size_t px = 0; px < 4; ++px) EXPECT_NE(out[px * 2], -9.0f) << halo;
  }
}

// ---- the acquisition over a dataset's readers ----

class Supply : public ReaderSupply {
 public:
  explicit Supply(std::shared_ptr<CachedReader> r) : reader_(std::move(r)) {}
  bool cached(const format::ChunkEntry&) override { return true; }
  ReaderLease acquire(const format::ChunkEntry&, ChunkPayload) override {
    ++held;
    // The callback captures this, so a Supply has to outlive the leases it hands out. held counts
    // the leases still open.
    return ReaderLease(reader_, [this] { --held; });
  }
  int held = 0;

 private:
  std::shared_ptr<CachedReader> reader_;
};

// A reader that can be cached but has no ChunkDecode base, used to provoke the refusal in
// acquire_from.
class PlainReader : public CachedReader {
 public:
  void reset() override {}
  int64_t estimated_resident_bytes() const override { return 0; }
};

TEST(AcquireFrom, HoldsTheReadersOwnDecoderUntilReleased) {
  auto fake = std::make_shared<testing::FakeChunkDecoder>(1, 1, 1, 1,
                                                          [](const LocalSample&) { return 0.0f; });
  Supply supply(fake);
  const format::ChunkEntry entry{{0, 2, 1}, {}, "c", 0};
  {
    DecoderHold hold = acquire_from(supply)(entry);
    // The hold exposes the reader itself, seen through its ChunkDecode base, and not a wrapper
    // around it.
    EXPECT_EQ(hold.decoder.get(), static_cast<ChunkDecode*>(fake.get()));
    EXPECT_EQ(supply.held, 1);
  }
  EXPECT_EQ(supply.held, 0);

  Supply plain(std::make_shared<PlainReader>());
  EXPECT_EQ(message_of<RuntimeError>([&] { acquire_from(plain)(entry); }),
            "the reader of chunk (0, 2, 1) cannot decode windows");
  // The reader is found unfit only after it has been leased, so the lease must be returned as the
  // error leaves.
  EXPECT_EQ(plain.held, 0);
}

// ---- refusals ----

TEST(ExtractRefusal, RequestErrorsComeBeforeAnyDecode) {
  Cube cube(testfix::tiles_2x2());
  EXPECT_EQ(message_of<TypeError>([&] { plan_extract(cube.source(), ExtractRequest{}); }),
            "float() argument must be a string or a real number, not 'NoneType'");
  EXPECT_EQ(
      message_of<ValueError>([&] {
        plan_read(cube.source(), FrameIndex{0}, {.window = std::vector<double>{0, 0, 3, -1}}, {});
      }),
      "window of negative size (height -1, width 3): give a width and height of 0 or more");
  // The cube has frames 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(plan_read(cube.source(), FrameIndex{2}, {}, {}), IndexError);
  // 1e12 x 1e12 pixels make 1e24, far beyond the 9.2e18 a signed 64-bit count can hold, so the
  // request must fail while planning and not wrap into a small size.
  EXPECT_THROW(plan_read(cube.source(), FrameIndex{0},
                         {.window = std::vector<double>{0, 0, 1e12, 1e12}}, {}),
               ValueError);
  EXPECT_EQ(cube.decoders.acquired, 0);
}

// A position outside [-C, C) of the dataset's bands is refused before anything is decoded;
// a negative one inside it is resolved to the band it names.
TEST(ExtractRefusal, BandOutsideTheDatasetIsRefusedBeforeDecoding) {
  for (int halo : {0, 1}) {
    testfix::Layout l = testfix::tiles_2x2();
    l.overlap = halo;
    Cube cube(l);
    // With three bands the valid positions are -3 to 2, so 3 and -4 are the nearest ones outside
    // at either end.
    for (const auto& [band, message] :
         {std::pair<int64_t, const char*>{3, "index 3 is out of bounds for axis 2 with size 3"},
          {-4, "index -4 is out of bounds for axis 2 with size 3"}}) {
      EXPECT_EQ(message_of<IndexError>([&] {
                  plan_read(cube.source(), FrameIndex{0}, {}, std::vector<int64_t>{band});
                }),
                message);
    }
    EXPECT_EQ(cube.decoders.acquired, 0);
    const ExtractPlan plan = plan_read(cube.source(), FrameIndex{0}, {}, std::vector<int64_t>{-1, 0});
    // The plan stores resolved positions. This matters later, because unobserved_flags would take
    // a raw -1 for an unmeasured band.
    EXPECT_EQ(*plan.bands, (std::vector<int64_t>{2, 0}));
  }
}

TEST(ExtractRefusal, ReaderWindowErrorPasses) {
  // A manifest whose core runs past what the chunk stores: the reader refuses the window.
  testfix::Layout l = testfix::tiles_2x2();
  // Each chunk now stores 3 x 3 pixels under a core of 4 x 4. Planning succeeds, and the mismatch
  // only shows when the decoder is asked for the window.
  l.stored_shrink = 1;
  Cube cube(l);
  const ExtractPlan plan =
      plan_read(cube.source(), FrameIndex{0}, {.window = std::vector<double>{0, 0, 4, 4}}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  EXPECT_EQ(message_of<ValueError>([&] { extract_into(cube.source(), plan, out); }),
            "window out of bounds (3x3)");
  // The hold is given back although the decode threw.
  EXPECT_EQ(cube.decoders.released, 1);
}

TEST(ExtractRefusal, ChunkWithOtherBandCountIsRefusedWithoutABandList) {
  testfix::Layout l = testfix::tiles_2x2();
  l.chunk_bands = 2;
  Cube cube(l);
  const ExtractPlan plan =
      plan_read(cube.source(), FrameIndex{0}, {.rowcol = std::vector<double>{0, 0}}, {});
  std::vector<float> out(3);
  // With no band list the chunk's bands map one to one onto the dataset's, and two decoded values
  // cannot fill a pixel of three.
  EXPECT_EQ(message_of<ValueError>([&] { extract_into(cube.source(), plan, out); }),
            "chunk (0, 0, 0) decodes 2 bands where the dataset has 3; the container is "
            "inconsistent");
}

// ---- decodes that run side by side ----

// A read whose decoders run on worker threads gives the bytes and the requests of the same
// read run one decoder at a time, also when only some decoders may be held at once.
struct ConcurrentCase {
  const char* name;
  // Layout and read are functions, not values, because each run needs its own Cube, whose decoders
  // start with empty records.
  std::function<testfix::Layout()> layout;
  std::function<std::vector<float>(const StitchSource&)> read;
};

class ConcurrentDecodes : public ::testing::TestWithParam<ConcurrentCase> {};

std::vector<float> extracted(const StitchSource& src, const ExtractPlan& plan) {
  std::vector<float> out(static_cast<size_t>(plan.size()));
  extract_into(src, plan, out);
  return out;
}

testfix::Layout halo_tiles() {
  testfix::Layout l = testfix::tiles_2x2();
  l.overlap = 1;
  return l;
}

TEST_P(ConcurrentDecodes, GiveTheBytesOfOneDecodeAtATime) {
  Cube serial(GetParam().layout());
  const std::vector<float> want = GetParam().read(serial.source());
  // Two holds are fewer than the four chunks of the tiled layouts, so a read there has to give
  // decoders back before it can go on. SIZE_MAX amounts to no limit.
  for (const size_t holds : {size_t{2}, SIZE_MAX}) {
    Cube cube(GetParam().layout());
    cube.run_concurrently();
    EXPECT_TRUE(testfix::same_floats(GetParam().read(cube.source(holds)), want)) << holds;
    // Threads may finish in any order, but that must not change which chunks are acquired.
    EXPECT_EQ(cube.decoders.acquired_keys, serial.decoders.acquired_keys) << holds;
    EXPECT_EQ(cube.decoders.released, cube.decoders.acquired) << holds;
    for (const auto& key : serial.decoders.acquired_keys) {
      const auto& got = cube.decoder(key)->windows;
      const auto& ref = serial.decoder(key)->windows;
      ASSERT_EQ(got.size(), ref.size()) << holds;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].row_off, ref[i].row_off);
        EXPECT_EQ(got[i].col_off, ref[i].col_off);
        EXPECT_EQ(got[i].height, ref[i].height);
        EXPECT_EQ(got[i].t_idx, ref[i].t_idx);
        EXPECT_EQ(got[i].t_norm, ref[i].t_norm);
      }
      EXPECT_EQ(cube.decoder(key)->pixels, serial.decoder(key)->pixels) << holds;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ConcurrentDecodes,
    ::testing::Values(
        ConcurrentCase{"halo_frame", halo_tiles,
                       [](const StitchSource& s) {
                         return extracted(s, plan_read(s, FrameIndex{1}, {}, {}));
                       }},
        ConcurrentCase{"halo_window_some_bands", halo_tiles,
                       [](const StitchSource& s) {
                         return extracted(
                             s, plan_read(s, FrameIndex{0},
                                          {.window = std::vector<double>{1, 2, 6, 5}},
                                          std::vector<int64_t>{2, -3}));
                       }},
        ConcurrentCase{"side_by_side", testfix::tiles_2x2,
                       [](const StitchSource& s) {
                         return extracted(
                             s, plan_read(s, FrameIndex{1},
                                          {.window = std::vector<double>{-1, 1, 7, 9}}, {}));
                       }},
        ConcurrentCase{"interpolated_temporal_halo",
                       [] {
                         // The time 0.5 lands on frame 10, which both chunks store, so this read
                         // blends two decodes made at different local times.
                         testfix::Layout l = two_segments();
                         l.meta_keys = testfix::daily_times(20);
                         l.segments = {{"2024-01-01", "2024-01-12"},
                                       {"2024-01-09", "2024-01-20"}};
                         return l;
                       },
                       [](const StitchSource& s) {
                         return extracted(s, plan_interpolate(s, NormTime{0.5}, {}, {}));
                       }},
        ConcurrentCase{"pixel_series", two_segments,
                       [](const StitchSource& s) {
                         // A series has its own plan and its own filling step, so it cannot go
                         // through extracted().
                         const SeriesPlan p =
                             plan_series(s, std::vector<double>{1, 0}, {}, std::nullopt);
                         std::vector<float> out(static_cast<size_t>(p.size()));
                         series_into(s, p, out);
                         return out;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConcurrentDecodeFailure, TheFirstChunksErrorPassesAndEveryHoldIsReleased) {
  Cube cube(halo_tiles());
  cube.run_concurrently();
  // Two chunks fail, and either thread may get there first. The error passed on must still be that
  // of the earlier chunk, (0, 0, 1) before (0, 1, 0).
  cube.decoder({0, 1, 0})->run_error = "third chunk";
  cube.decoder({0, 0, 1})->run_error = "second chunk";
  const StitchSource src = cube.source(SIZE_MAX);
  const ExtractPlan plan = plan_read(src, FrameIndex{0}, {}, {});
  std::vector<float> out(static_cast<size_t>(plan.size()));
  EXPECT_EQ(message_of<RuntimeError>([&] { extract_into(src, plan, out); }), "second chunk");
  EXPECT_EQ(cube.decoders.acquired, 4);
  // The two chunks that failed are released as well as the two that succeeded.
  EXPECT_EQ(cube.decoders.released, 4);
}

}  // namespace
}  // namespace zema::dataset
