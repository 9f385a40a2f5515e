/*
 * Tests tile planning for a data cube from the grid up to the manifest of a tiled container. The
 * grid tests compare cores and halos with bounds worked out from the case, and later tests feed
 * grids from the same planner into tile selection, empty-tile checks and manifests. Input checks
 * are pinned by their full or partial message text, so rewording a message fails here. One test
 * writes small GeoTIFF files to a temporary folder; the others work on literal values.
 */
#include "zema/encoder/tiled.h"

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/encoder/compressor.h"
#include "zema/io/raster.h"

namespace zema::encoder {
namespace {

using format::TimePoint;

// Tile size -1 leaves an axis whole. The arrays run in the order t, y, x, and spans are half open.
struct GridCase {
  const char* name;
  int64_t frames, height, width, xy, t, overlap, t_overlap;
  std::array<int64_t, 3> count, size;
  // The stored window of the last tile: cores end at the extent, halos are clipped there.
  std::array<Span, 3> last_stored;
};

class TileGridTest : public testing::TestWithParam<GridCase> {};

// Checks one axis at a time: cores must partition the axis, and each stored window must be its
// core widened by the halo and cut at the cube's edges.
TEST_P(TileGridTest, CoresCoverTheCubeOnceAndHalosAreClipped) {
  const GridCase& c = GetParam();
  const TileGrid g = plan_tiles(c.frames, c.height, c.width, c.xy, c.t, c.overlap, c.t_overlap);
  EXPECT_EQ(g.count, c.count);
  EXPECT_EQ(g.size, c.size);
  ASSERT_EQ(g.tiles.size(), static_cast<size_t>(c.count[0] * c.count[1] * c.count[2]));
  // One spatial overlap serves both y and x; time has its own.
  const int64_t halo[3] = {c.t_overlap, c.overlap, c.overlap};
  for (int a = 0; a < 3; ++a) {
    std::vector<int> owners(static_cast<size_t>(g.extent[a]), 0);
    for (const TileSpec& s : g.tiles) {
      // Keep only the row of tiles along this axis with id 0 on the other two. Without the filter
      // each index would be counted once per tile of the other axes.
      if (s.id[(a + 1) % 3] != 0 || s.id[(a + 2) % 3] != 0) continue;
      for (int64_t i = s.core[a].first; i < s.core[a].end; ++i) ++owners[static_cast<size_t>(i)];
      EXPECT_EQ(s.stored[a].first, std::max<int64_t>(0, s.core[a].first - halo[a]));
      EXPECT_EQ(s.stored[a].end, std::min(g.extent[a], s.core[a].end + halo[a]));
    }
    // A count of 0 would be a gap between cores, 2 an overlap.
    for (int n : owners) EXPECT_EQ(n, 1) << "axis " << a;
  }
  EXPECT_EQ(g.tiles.back().stored, c.last_stored);
  EXPECT_EQ(g.tiles.back().id, (std::array<int64_t, 3>{c.count[0] - 1, c.count[1] - 1,
                                                       c.count[2] - 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileGridTest,
    testing::Values(
        GridCase{"untiled", 5, 10, 12, -1, -1, 3, 1, {1, 1, 1}, {5, 10, 12}, {{{0, 5}, {0, 10}, {0, 12}}}},
        GridCase{"even", 4, 32, 32, 16, 2, 4, 1, {2, 2, 2}, {2, 16, 16}, {{{1, 4}, {12, 32}, {12, 32}}}},
        GridCase{"ragged", 5, 10, 7, 4, 2, 1, 0, {3, 3, 2}, {2, 4, 4}, {{{4, 5}, {7, 10}, {3, 7}}}},
        GridCase{"size_not_smaller", 3, 8, 8, 8, 3, 2, 2, {1, 1, 1}, {3, 8, 8}, {{{0, 3}, {0, 8}, {0, 8}}}},
        GridCase{"halo_past_tile", 2, 6, 6, 2, 1, 5, 4, {2, 3, 3}, {1, 2, 2}, {{{0, 2}, {0, 6}, {0, 6}}}}),
    [](const testing::TestParamInfo<GridCase>& i) { return std::string(i.param.name); });

TEST(TileGridTest, BadSizesAndIdsNameTheValue) {
  EXPECT_THROW(plan_tiles(0, 4, 4, -1, -1, 0, 0), ValueError);
  try {
    plan_tiles(2, 4, 4, 2, -1, -1, 0);
    // Reached only when nothing was thrown; FAIL returns from the test.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "overlap must be 0 or more pixels, got -1");
  }
  // 2 x 2 x 2 = 8 tiles, so valid ids are 0 and 1 on each axis.
  const TileGrid g = plan_tiles(4, 8, 8, 4, 2, 0, 0);
  const auto two = select_tiles(g, std::vector<std::vector<int64_t>>{{1, 1, 0}, {0, 0, 1}});
  ASSERT_EQ(two.size(), 2u);  // grid order, not the caller's
  EXPECT_EQ(two[0].id, (std::array<int64_t, 3>{0, 0, 1}));
  EXPECT_EQ(two[1].id, (std::array<int64_t, 3>{1, 1, 0}));
  // No selection means the whole grid.
  EXPECT_EQ(select_tiles(g, std::nullopt).size(), 8u);
  // In turn: a time id one past the last, an id with two parts, and a negative id.
  for (const std::vector<int64_t>& bad : {std::vector<int64_t>{2, 0, 0}, {0, 0}, {0, -1, 0}}) {
    EXPECT_THROW(select_tiles(g, std::vector<std::vector<int64_t>>{bad}), ValueError);
  }
}

// Midnight at the start of January d, 2020.
TimePoint day(int d) {
  return TimePoint(std::chrono::sys_days(std::chrono::year{2020} / 1 / d).time_since_epoch());
}

TEST(TiledInputChecks, FramesAtOneInstantAreRefusedByName) {
  // A single frame has nothing to collide with, and three different days pass; both calls must
  // return without throwing.
  check_distinct_times({day(1)}, {"only.tif"});
  check_distinct_times({day(1), day(2), day(3)}, {"a.tif", "b.tif", "c.tif"});
  try {
    check_distinct_times({day(1), day(2), day(2)}, {"/x/a.tif", "/x/b.tif", "/x/c.tif"});
    FAIL();
  } catch (const ValueError& e) {
    const std::string m = e.what();
    // The match also shows that folders are dropped: "/x/c.tif" in the message would break it.
    EXPECT_NE(m.find("b.tif and c.tif share the timestamp 2020-01-02 00:00:00"), std::string::npos)
        << m;
    EXPECT_NE(m.find("Name each frame file with its date"), std::string::npos);
    EXPECT_NE(m.find("YYYYMMDDTHHMM, YYYYMMDDTHHMMSS or YYYY-MM-DDTHH:MM[:SS]"),
              std::string::npos)
        << m;
  }
}

TEST(TiledInputChecks, RangeCensusWarnsWithShareAndRefusesWhenNothingIsLeft) {
  const std::string remedy =
      "set input_valid_range to the data's physical range, or to null to keep every finite "
      "value";
  // The census holds the valid count, the count out of range, then the observed minimum and
  // maximum. With none out of range there is no warning.
  EXPECT_FALSE(range_census_warning({10, 0, 0.0, 1.0}, {0.0, 1.0}));
  EXPECT_EQ(*range_census_warning({8, 2, -0.5, 3.0}, {0.0, 1.0}),
            "Warning: input_valid_range [0, 1] makes 2 of 8 valid pixels (25.00%) no data; "
            "observed minimum -0.5, maximum 3; " + remedy);
  try {
    // 4 of 4 out of range is an error, not a warning, since no sample would remain.
    range_census_warning({4, 4, 2.0, 9.0}, {0.0, 1.0});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "input_valid_range [0, 1] excludes every valid pixel (observed 2 .. 9); " + remedy);
  }
}

// One pass over the valid samples at most, and about `epochs` passes over the fit's minimum
// steps, rounded down to the engine's multiple; a count below the multiple is kept whole, a
// smaller request wins. (0 epochs leaves the epochs cap out.)
TEST(TileTraining, BatchIsAtMostOnePassAndTheEpochsOverTheMinimumSteps) {
  // 32000 / 1024 is 31.25, so 31 x 1024 = 31744 samples are used.
  EXPECT_EQ(tile_batch_size(524288, 32000, 0), 31744);
  EXPECT_EQ(tile_batch_size(524288, 1024, 0), 1024);
  EXPECT_EQ(tile_batch_size(524288, 700), 700);
  EXPECT_EQ(tile_batch_size(4096, 32000, 0), 4096);
  EXPECT_EQ(tile_batch_size(std::nullopt, 3000, 0), 2048);
  // `epochs` passes over the fit's minimum steps: 589,824 samples x 30 epochs / 2005 steps is
  // 8,826 a step, rounded down to the multiple; never below the multiple.
  EXPECT_EQ(tile_batch_size(524288, 589824, 30), 8192);
  // 32000 x 30 / 2005 is about 478 a step, which is raised to 1024; the next case shows that an
  // explicit request of 512 still wins over that floor.
  EXPECT_EQ(tile_batch_size(524288, 32000, 30), 1024);
  EXPECT_EQ(tile_batch_size(512, 32000, 30), 512);
  // The epochs rule would allow about 1.5 million a step here, so the request's default size is
  // the cap.
  EXPECT_EQ(tile_batch_size(std::nullopt, 100'000'000, 30), FitRequest{}.batch_size);
}

// Two frames of two bands, band 0 in [0, 1] everywhere and band 1 in [10, 20] on the right
// half only (0.5 on the left), every pixel of the last column no data.
TEST(TileTraining, AnEmptyTileFailsOnlyWhenTheRangeEmptiedIt) {
  testutil::TempDir tmp;
  // GetDriverByName finds registered drivers only, so GDAL has to be set up before the lookup.
  io::ensure_gdal();
  constexpr int kH = 4, kW = 8;
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  for (int t = 0; t < 2; ++t) {
    const std::string path = (tmp.path() / fmt::format("f_2020010{}.tif", t + 1)).string();
    GDALDataset* ds = drv->Create(path.c_str(), kW, kH, 2, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    // North-up grid with 1 x 1 pixels: the row step is negative.
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    ds->SetGeoTransform(gt);
    for (int b = 0; b < 2; ++b) {
      std::vector<float> v(kH * kW);
      for (int i = 0; i < kH * kW; ++i) {
        const int c = i % kW;
        const float band1 = c < 4 ? 0.5f : 15.0f;
        // The no-data value takes precedence over both bands, so column 7 is empty in each file.
        v[i] = c == kW - 1 ? -9999.0f : b == 0 ? 0.1f * static_cast<float>(c) : band1;
      }
      GDALRasterBand* band = ds->GetRasterBand(b + 1);
      band->SetNoDataValue(-9999.0);
      ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kW, kH, v.data(), kW, kH, GDT_Float32, 0, 0),
                CE_None);
    }
    // Closing flushes the raster to disk; the files are read back below.
    GDALClose(ds);
  }
  const InputPlan in = plan_input(tmp.path().string(), "standard", "", 1.0,
                                  std::make_pair(0.0, 1.0));
  const TileGrid grid = plan_tiles(2, kH, kW, 4, -1, 0, 0);  // tiles [0, 0, 0] and [0, 0, 1]
  check_empty_tile(in, grid.tiles[0]);  // 16 valid pixels: nothing to refuse
  try {
    check_empty_tile(in, grid.tiles[1]);
    FAIL();
  } catch (const ValueError& e) {
    // 2 frames x 4 rows x 3 columns make 24, as column 7 is already no data. Band 1 at 15 drops a
    // pixel even though its band 0 value is in range. The minimum is band 0 in column 4, 0.4 as a
    // float printed in double precision.
    EXPECT_EQ(std::string(e.what()),
              "tile [0, 0, 1] (frames 0..1, rows 0..3, columns 4..7) has no valid pixel left: "
              "input_valid_range [0, 1] makes all 24 of its valid pixels no data (observed "
              "0.4000000059604645 .. 15); set input_valid_range to the data's physical range, or "
              "to null to keep every finite value");
  }
  // Without a range, or with the last column alone (no data in its files), nothing was lost.
  check_empty_tile(plan_input(tmp.path().string(), "standard", "", 1.0, std::nullopt),
                   grid.tiles[1]);
  TileSpec last = grid.tiles[1];
  // Only the stored window is narrowed to column 7, so the result depends on that window and not
  // on the core.
  last.stored[2] = {kW - 1, kW};
  check_empty_tile(in, last);
}

TEST(TiledContainerTest, ManifestHoldsCoresOverlapsAndUntrainedTilesAsMissing) {
  TiledContainer c;
  c.grid = plan_tiles(4, 30, 32, 16, 2, 4, 1);
  for (const TileSpec& s : c.grid.tiles) {
    // Leaves out two of the eight tiles, the right column of the second time step at both y ids.
    if (s.id[0] == 1 && s.id[2] == 1) {
      c.not_trained.push_back(s);
    } else {
      // The blob length varies with the y id, 10 or 11 bytes, so the total below shows that real
      // sizes are summed.
      c.blobs.push_back({s, std::string(static_cast<size_t>(10 + s.id[1]), 'z')});
    }
  }
  // Hands the blobs over in the wrong order, so the grid order checked below must come from
  // container_manifest.
  std::reverse(c.blobs.begin(), c.blobs.end());
  const format::Manifest m = container_manifest(c);
  EXPECT_EQ(m.overlap, 4);
  EXPECT_EQ(m.t_overlap, 1);
  ASSERT_EQ(m.chunk_grid.size(), 3u);
  EXPECT_EQ(m.chunk_grid[1].first, "y");
  EXPECT_EQ(m.chunk_grid[1].second, (format::AxisChunking{2, false, 0}));  // 30 = 16 + 14
  EXPECT_EQ(m.chunk_grid[2].second, (format::AxisChunking{2, true, 16}));
  ASSERT_EQ(m.chunks.size(), 6u);
  EXPECT_EQ(m.chunks[0].id, (std::vector<int64_t>{0, 0, 0}));  // grid order
  EXPECT_EQ(m.chunks.back().file, "chunks/t0001_y0001_x0000.zemac");
  // The bound is the core. The stored window of this tile would start at 16 - 4 = 12.
  EXPECT_EQ(*m.chunks.back().bound("y"), (format::AxisRange{"y", 16, 30}));
  EXPECT_EQ(m.total_size_bytes, 3 * 10 + 3 * 11);
  const auto missing = m.missing();
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1].id, (std::vector<int64_t>{1, 1, 1}));
  // Untrained tiles and the overlap must survive a round trip through JSON.
  const format::Manifest back = format::Manifest::from_json(m.to_json());
  EXPECT_EQ(back.missing().size(), 2u);
  EXPECT_EQ(back.overlap, 4);
}

}  // namespace
}  // namespace zema::encoder
