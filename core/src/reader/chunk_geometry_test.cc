/*
 * Exercises geometry parsing and the arithmetic built on it with a small chunk of 3 frames, 4
 * rows, 6 columns and 2 bands. A shared metadata builder supplies valid input, and each test
 * overrides just the entries it is about. The refusal table checks the error kind at parse time,
 * while the other tests cover errors that appear only at use, frame time lookup, value scaling and
 * position mapping with results worked out by hand.
 */
#include "zema/reader/chunk_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::reader {
namespace {

// Overrides replace whole top-level entries; nothing is merged inside them, so a changed shape
// must list all its sizes.
Json meta_of(const Json& changes = Json::object()) {
  Json m = {{"shape", {3, 4, 6, 2}},
            {"t_norms", {0.0, 0.5, 1.0}},
            {"norm_mode", 3},
            {"data_range", {10.0, 20.0}},
            {"transform", {10.0, 0.0, 500.0, 0.0, -10.0, 900.0}}};
  for (auto& [k, v] : changes.items()) m[k] = v;
  return m;
}

TEST(ChunkGeometry, ReadsTheMetadataAndTheModelConfiguration) {
  const ChunkGeometry g =
      parse_chunk_geometry(meta_of(), Json{{"n_bands", 2}, {"block_size", {2, 3}}});
  EXPECT_TRUE(g.has_shape);
  EXPECT_EQ(std::vector<int64_t>({g.frames, g.height, g.width, g.shape_bands}),
            std::vector<int64_t>({3, 4, 6, 2}));
  EXPECT_EQ(*g.t_norms, std::vector<double>({0.0, 0.5, 1.0}));
  EXPECT_TRUE(g.norm_mode_3);
  ASSERT_TRUE(g.denorm);
  EXPECT_FALSE(g.denorm->per_band);
  // Each block predicts 2 * 3 pixels with 2 bands, hence 12 outputs, and 4 x 6 pixels make a grid
  // of 2 x 2 such blocks.
  EXPECT_EQ(g.output_dim(), 12);
  EXPECT_EQ(g.blocks_h(), 2);
  EXPECT_EQ(g.blocks_w(), 2);
  // Pixel (3, 5) is slot (1, 2) of its block: band 0 at (1 * 3 + 2) * 2.
  EXPECT_EQ(block_slot(g, 3, 5), 10);
}

// Parsing two empty objects succeeds, and each require method then names its missing entry. The
// output size of 1 follows from the defaults of one band and no blocks.
TEST(ChunkGeometry, WhatTheMetadataLacksIsAKeyErrorAtUse) {
  const ChunkGeometry g = parse_chunk_geometry(Json::object(), Json::object());
  EXPECT_FALSE(g.norm_mode_3);
  EXPECT_THROW(g.require_shape(), KeyError);
  EXPECT_THROW(g.require_t_norms(), KeyError);
  EXPECT_THROW(g.require_denorm(), KeyError);
  EXPECT_EQ(g.output_dim(), 1);
}

struct Refusal {
  const char* name;
  Json meta_changes;
  Json model_config;
  ErrorKind kind;
};

class GeometryRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(GeometryRefusal, IsRefusedAtParse) {
  const Refusal& c = GetParam();
  try {
    parse_chunk_geometry(meta_of(c.meta_changes), c.model_config);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), c.kind) << e.what();
  }
}

// The kinds separate a wrong type from a wrong value. The text "4" is a kType refusal, while NaN
// is a number and so fails as kValue. The 2^40 row count fits in int64_t, so the extent limit is
// what refuses it. RangesPerBandMismatch is a well-formed range that only fails once compared with
// n_bands.
INSTANTIATE_TEST_SUITE_P(
    Hostile, GeometryRefusal,
    testing::Values(
        Refusal{"ThreeSizes", {{"shape", {3, 4, 6}}}, Json::object(), ErrorKind::kValue},
        Refusal{"HugeRows", {{"shape", {3, int64_t{1} << 40, 6, 2}}}, Json::object(),
                ErrorKind::kValue},
        Refusal{"NoFrames", {{"shape", {0, 4, 6, 2}}}, Json::object(), ErrorKind::kValue},
        Refusal{"TextSize", {{"shape", {3, "4", 6, 2}}}, Json::object(), ErrorKind::kType},
        Refusal{"NanSize", {{"shape", {3, NAN, 6, 2}}}, Json::object(), ErrorKind::kValue},
        Refusal{"TimesNotAList", {{"t_norms", 1.0}}, Json::object(), ErrorKind::kType},
        Refusal{"OneBound", {{"data_range", {1.0}}}, Json::object(), ErrorKind::kValue},
        Refusal{"RangesPerBandMismatch", {{"data_range", {{0, 1}}}}, Json{{"n_bands", 2}},
                ErrorKind::kValue},
        Refusal{"BlockEdge17", Json::object(), Json{{"block_size", {17, 1}}}, ErrorKind::kValue},
        Refusal{"BlockOneEdge", Json::object(), Json{{"block_size", {2}}}, ErrorKind::kValue},
        Refusal{"NoBands", Json::object(), Json{{"n_bands", 0}}, ErrorKind::kValue},
        Refusal{"TooManyBands", Json::object(), Json{{"n_bands", kMaxChunkBands + 1}},
                ErrorKind::kValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkGeometry, TimeResolution) {
  const std::vector<double> t{0.0, 0.5, 1.0};
  // t_norm wins over t_idx and is evaluated exactly; its nearest frame, lowest on a tie.
  const ResolvedTime a = resolve_time(2, 0.3, t);
  EXPECT_EQ(a.frame, 1);
  EXPECT_DOUBLE_EQ(a.t, 0.3);
  // 0.25 is equally far from 0 and 0.5, and both distances are exact in binary, so this is a real
  // tie.
  EXPECT_EQ(resolve_time(std::nullopt, 0.25, t).frame, 0);
  // A time beyond the last frame is not an error; it resolves to the closest end.
  EXPECT_EQ(resolve_time(std::nullopt, 7.0, t).frame, 2);
  const ResolvedTime b = resolve_time(1, std::nullopt, t);
  EXPECT_EQ(b.frame, 1);
  EXPECT_DOUBLE_EQ(b.t, 0.5);
  EXPECT_THROW(resolve_time(std::nullopt, std::nullopt, t), ValueError);
  EXPECT_THROW(resolve_time(-1, std::nullopt, t), IndexError);  // never from the end
  EXPECT_THROW(resolve_time(3, std::nullopt, t), IndexError);
  EXPECT_THROW(resolve_time(std::nullopt, 0.5, {}), ValueError);
}

TEST(ChunkGeometry, DenormScalarPerBandAndLog) {
  Denorm scalar;
  scalar.lo = 10.0;
  scalar.hi = 20.0;
  std::vector<float> v{0.0f, 0.5f, 1.0f};
  denorm_in_place(scalar, 1, v);
  EXPECT_EQ(v, std::vector<float>({10.0f, 15.0f, 20.0f}));

  Denorm bands;
  bands.per_band = true;
  bands.lo_b = {0.0f, 100.0f};
  bands.hi_b = {1.0f, 300.0f};
  v = {0.5f, 0.5f, 1.0f, 0.0f};
  denorm_in_place(bands, 2, v);
  // Band 0 has scale 1 and offset 0, band 1 has scale 200 and offset 100, so the second value is
  // 0.5 * 200 + 100 = 200.
  EXPECT_EQ(v, std::vector<float>({0.5f, 200.0f, 1.0f, 100.0f}));
  EXPECT_THROW(denorm_in_place(bands, 3, v), ValueError);

  // The default range leaves the values as they are, so only the expm1 step shows in the result.
  Denorm log;
  log.use_log = true;
  v = {0.0f, 1.0f};
  denorm_in_place(log, 1, v);
  EXPECT_FLOAT_EQ(v[0], 0.0f);
  EXPECT_FLOAT_EQ(v[1], std::expm1(1.0f));
}

TEST(ChunkGeometry, QueryPositionsArePixelOrBlockCentres) {
  ChunkGeometry g = parse_chunk_geometry(meta_of(), Json::object());
  EXPECT_EQ(point_xy(g, 0, 0), std::make_pair(0.5f / 6.0f, 0.5f / 4.0f));
  EXPECT_EQ(point_xy(g, 3, 5), std::make_pair(5.5f / 6.0f, 3.5f / 4.0f));
  // Compared with a quotient taken in double and then narrowed, unlike the float32 quotients
  // expected from point_xy above.
  EXPECT_EQ(series_xy(g, 3, 5), std::make_pair(static_cast<float>(5.5 / 6.0),
                                               static_cast<float>(3.5 / 4.0)));
  g = parse_chunk_geometry(meta_of({{"shape", {3, 5, 6, 2}}}), Json{{"block_size", {2, 4}}});
  // A grid of 3 x 2 blocks; rows 4 and 5 share its partial last block row.
  EXPECT_EQ(point_xy(g, 4, 5), std::make_pair(1.5f / 2.0f, 2.5f / 3.0f));
  EXPECT_EQ(point_xy(g, 4, 5), point_xy(g, 5, 4));
  // Outside the chunk the position is clipped to [0, 1].
  EXPECT_EQ(point_xy(g, 99, 99), std::make_pair(1.0f, 1.0f));
}

TEST(ChunkGeometry, RebuildsFrameTimesFromTimestamps) {
  // The stamps mix a bare date, a Z suffix, a space separator and an offset. The last one, 01:00
  // at +01:00, is midnight UTC and so falls exactly on the end date, giving 1.0.
  const Json m = {{"global_start_date", "2021-01-01 00:00:00"},
                  {"global_end_date", "2021-01-03T00:00:00Z"},
                  {"timestamps", {"2021-01-01", "2021-01-02T00:00:00Z", "2021-01-02 12:00:00",
                                  "2021-01-03T01:00:00+01:00"}}};
  const std::vector<double> t = rebuild_t_norms(m);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0], 0.0);
  EXPECT_DOUBLE_EQ(t[1], 0.5);
  EXPECT_DOUBLE_EQ(t[2], 0.75);
  EXPECT_DOUBLE_EQ(t[3], 1.0);

  Json missing = m;
  missing.erase("global_start_date");
  EXPECT_THROW(rebuild_t_norms(missing), KeyError);
  Json bad = m;
  bad["timestamps"] = {"2021-01-01", "not a date"};
  EXPECT_THROW(rebuild_t_norms(bad), ValueError);
}

TEST(ChunkGeometry, MapPositionsToFractionalPixels) {
  const ChunkGeometry g = parse_chunk_geometry(meta_of(), Json::object());
  // x = 500 + 10 col, y = 900 - 10 row at the pixel's corner; centres are integral.
  const auto [row, col] = lonlat_to_rowcol(g, 525.0, 875.0);
  EXPECT_DOUBLE_EQ(row, 2.0);
  EXPECT_DOUBLE_EQ(col, 2.0);
  EXPECT_THROW(lonlat_to_rowcol(parse_chunk_geometry(Json::object(), Json::object()), 0, 0),
               RuntimeError);
  // Parsing accepts a zero pixel width, so the error has to come from the lookup.
  const ChunkGeometry flat =
      parse_chunk_geometry(meta_of({{"transform", {0.0, 0.0, 500.0, 0.0, -10.0, 900.0}}}),
                           Json::object());
  try {
    lonlat_to_rowcol(flat, 1.0, 1.0);
    FAIL() << "a zero pixel width was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kZeroDivision) << e.what();
  }
}

}  // namespace
}  // namespace zema::reader
