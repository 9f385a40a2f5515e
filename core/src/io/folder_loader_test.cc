/*
 * Writes small GeoTIFFs into a temporary folder, plans that folder, and reads the planned frames
 * into flat buffers laid out by frame, row, column and band. Pixel values come from formulas of
 * those indices, so a test can work out what a buffer position must hold without keeping a second
 * copy. The plan is made once the files are closed, and one plan then serves several reads with
 * changed options. In the mask, 1 marks a missing pixel and 0 a kept one, which lets the census
 * tests compare their counts with the zeros of a mask.
 */
#include "zema/io/folder_loader.h"

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;

// Height and width differ, so an exchange of rows and columns moves the values and shows up.
constexpr int kH = 3, kW = 4;

// A GeoTIFF of `bands` Int16 bands holding value(band, row, col).
template <class F>
void write_tif(const fs::path& path, int bands, F value, std::optional<double> nodata = {}) {
  // Runs before the driver lookup, which finds GTiff only once GDAL's drivers are registered.
  ensure_gdal();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.c_str(), kW, kH, bands, GDT_Int16, nullptr);
  // The ASSERT macros return from the function they stand in, so this helper has to return void.
  ASSERT_NE(ds, nullptr);
  // GDAL's order: left edge, column step, rotation, top edge, rotation, row step. Four columns of
  // 0.5 span x 100 to 102, and three rows of -0.5 run down from y 200 to 198.5.
  double gt[6] = {100.0, 0.5, 0.0, 200.0, 0.0, -0.5};
  ds->SetGeoTransform(gt);
  for (int b = 1; b <= bands; ++b) {
    std::vector<double> v(kH * kW);
    for (int r = 0; r < kH; ++r) {
      // GDAL numbers bands from 1, while the value functions count them from 0.
      for (int c = 0; c < kW; ++c) v[r * kW + c] = value(b - 1, r, c);
    }
    GDALRasterBand* band = ds->GetRasterBand(b);
    if (nodata) band->SetNoDataValue(*nodata);
    // The buffer is float64 and GDAL converts it to the Int16 of the file; the two zero spacings
    // mean tightly packed values.
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, kW, kH, v.data(), kW, kH, GDT_Float64, 0, 0), CE_None);
  }
  // Closing flushes the pixels and the header, so the file has to be closed before a test plans
  // the folder.
  GDALClose(ds);
}

// Frame 2, band 1, row 2, column 3 gives 1000 + 20 + 8 + 3 = 1031. Bands stay apart as long as 10
// t + 11 is below 1000; neighbouring frames do overlap, since pixel 10 of frame 0 equals pixel 0
// of frame 1.
double stored(int t, int b, int r, int c) { return 1000 * b + 10 * t + r * kW + c; }

// More frames than one parallel group, half-precision output, one no-data pixel per frame.
TEST(FolderLoaderTest, FramesAcrossGroupsInDateOrder) {
  testutil::TempDir tmp;
  const int frames = 37;
  // Written last date first, so the order of creation is the reverse of the order the plan must
  // give.
  for (int t = frames - 1; t >= 0; --t) {
    // The name carries the date: t = 36 gives month 1 + 36 / 28 = 2 and day 1 + 36 % 28 = 9, so
    // 20200209. The missing pixel sits in row 1 and moves one column per frame, in both bands.
    write_tif(
        tmp.path() / fmt::format("f_2020{:02d}{:02d}.tif", 1 + t / 28, 1 + t % 28), 2,
        [t](int b, int r, int c) { return r == 1 && c == t % kW ? -1 : stored(t, b, r, c); }, -1.0);
  }
  FolderLoadOptions opt;
  opt.expected_bands = 2;
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  ASSERT_EQ(plan.frames.size(), static_cast<size_t>(frames));
  EXPECT_EQ(plan.meta["timestamps"][0], "2020-01-01 00:00:00");
  EXPECT_EQ(plan.meta["timestamps"][frames - 1], "2020-02-09 00:00:00");
  std::vector<uint16_t> values(frames * kH * kW * 2);
  // Starts at 9, neither of the two mask values, so a pixel the read skips fails the comparison.
  std::vector<uint8_t> mask(frames * kH * kW, 9);
  read_folder_into(plan, opt, FrameType::kFloat16, values.data(), mask);
  for (int t = 0; t < frames; ++t) {
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        // Frame 1, row 1, column 1 is pixel (3 + 1) * 4 + 1 = 17; its bands lie side by side at 34
        // and 35.
        const size_t px = (static_cast<size_t>(t) * kH + r) * kW + c;
        const bool missing = r == 1 && c == t % kW;
        ASSERT_EQ(mask[px], missing ? 1 : 0) << t << " " << r << " " << c;
        for (int b = 0; b < 2; ++b) {
          // Half precision holds whole numbers exactly up to 2048, and the largest here is 1371,
          // so the round trip changes nothing.
          const float want = missing ? 0.0f : half_to_float(float_to_half(stored(t, b, r, c)));
          ASSERT_EQ(half_to_float(values[px * 2 + b]), want) << t << " " << b;
        }
      }
    }
  }
  // Three entries for 444 pixels: a mask of the wrong size has to throw.
  std::vector<uint8_t> short_mask(3);
  EXPECT_THROW(read_folder_into(plan, opt, FrameType::kFloat16, values.data(), short_mask),
               ValueError);
}

// The 99th percentile by linear interpolation between order statistics, over valid pixels.
TEST(FolderLoaderTest, P99ClipMatchesTheLinearRule) {
  testutil::TempDir tmp;
  for (int t = 0; t < 3; ++t) {
    write_tif(tmp.path() / fmt::format("f_2020010{}.tif", t + 1), 1, [t](int, int r, int c) {
      // The last pixel of each frame is an outlier: 937, 924 and 911 for the three frames, far
      // above the rest, which stay below 50.
      return (t * 37 + r * 11 + c * 5) % 50 + (r == 2 && c == 3 ? 900 : 0);
    });
  }
  FolderLoadOptions opt;
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  const size_t n = 3 * kH * kW;
  std::vector<double> raw(n), clipped(n);
  std::vector<uint8_t> mask(n);
  read_folder_into(plan, opt, FrameType::kFloat64, raw.data(), mask);
  // The same plan is reused, as the clip is applied while reading.
  opt.p99_removal = true;
  read_folder_into(plan, opt, FrameType::kFloat64, clipped.data(), mask);
  std::vector<double> sorted = raw;
  std::sort(sorted.begin(), sorted.end());
  // With 36 values pos is 0.99 * 35 = 34.65, so lo is 34 and the cap lies between the two largest:
  // 924 + 0.65 * (937 - 924) = 932.45. Just the 937 is lowered; lo + 1 is 35, the last index.
  const double pos = 0.99 * (n - 1);
  const size_t lo = static_cast<size_t>(pos);
  const double cap = sorted[lo] + (sorted[lo + 1] - sorted[lo]) * (pos - lo);
  for (size_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(clipped[i], std::min(raw[i], cap)) << i;
}

TEST(FolderLoaderTest, PairLayoutJoinsProductsByDate) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.path() / "LAI");
  fs::create_directories(tmp.path() / "fpar");
  for (int d : {1, 9, 17}) {
    write_tif(tmp.path() / "LAI" / fmt::format("GLASS01B01.V60.A2020{:03d}.h20v04.2022010.tif", d),
              1, [d](int, int r, int c) { return d + r + c; });
    // A neighbouring tile with the constant 7, which the tile name must keep out of the plan.
    write_tif(tmp.path() / "LAI" / fmt::format("GLASS01B01.V60.A2020{:03d}.h21v04.2022010.tif", d),
              1, [](int, int, int) { return 7; });
    // Day 9 has no partner in the other folder, so the join must drop that date and leave two
    // frames.
    if (d != 9) {
      // These names reverse the case of the LAI names and of tile_name, so the match has to ignore
      // case.
      write_tif(tmp.path() / "fpar" / fmt::format("glass09b01.v60.a2020{:03d}.H20V04.tif", d), 1,
                [d](int, int r, int c) { return 100 + d + r * c; });
    }
  }
  FolderLoadOptions opt;
  opt.layout = FolderLayout::kLaiFpar;
  opt.tile_name = "h20v04";
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  ASSERT_EQ(plan.frames.size(), 2u);
  EXPECT_EQ(plan.bands, 2);
  EXPECT_EQ(plan.meta["timestamps"][1], "2020-01-17 00:00:00");
  std::vector<float> values(2 * kH * kW * 2);
  std::vector<uint8_t> mask(2 * kH * kW);
  read_folder_into(plan, opt, FrameType::kFloat32, values.data(), mask);
  const size_t px = (1 * kH + 2) * kW + 3;  // frame 1 (day 17), row 2, column 3
  // The LAI value comes first and the fpar value second: 17 + 2 + 3 = 22, then 100 + 17 + 2 * 3 =
  // 123.
  EXPECT_EQ(values[px * 2], 17 + 2 + 3);
  EXPECT_EQ(values[px * 2 + 1], 100 + 17 + 6);

  // No file is from these years; an empty selection is an error, not an empty plan.
  opt.year_range = std::make_pair(2021, 2022);
  EXPECT_THROW(plan_folder(tmp.path().string(), opt), FileNotFoundError);
}

// A window reads exactly its part of the full cube under the same rules, and the census counts
// what the valid range turns into no data.
TEST(FolderLoaderTest, WindowIsTheFullReadsPartAndCensusCountsTheRange) {
  testutil::TempDir tmp;
  for (int t = 0; t < 3; ++t) {
    write_tif(
        tmp.path() / fmt::format("f_2020010{}.tif", t + 1), 2,
        [t](int b, int r, int c) { return r == 0 && c == t ? -1 : stored(t, b, r, c); }, -1.0);
  }
  FolderLoadOptions opt;
  opt.expected_bands = 2;
  // With scale 1 and no declared offset, physical and stored values agree, so the ranges below can
  // be read as stored numbers.
  opt.scale_factor = 1.0;
  opt.valid_range = std::make_pair(0.0, 1005.0);
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  std::vector<float> full(3 * kH * kW * 2);
  std::vector<uint8_t> full_mask(3 * kH * kW);
  read_folder_into(plan, opt, FrameType::kFloat32, full.data(), full_mask);
  // Half-open pairs for frames, rows and columns: frames 1 and 2, rows 1 and 2, columns 1 to 3,
  // which makes 12 pixels of two bands.
  const FolderWindow w{1, 3, 1, 3, 1, 4};
  std::vector<float> part(2 * 2 * 3 * 2);
  std::vector<uint8_t> part_mask(2 * 2 * 3);
  read_folder_window_into(plan, opt, FrameType::kFloat32, w, part.data(), part_mask);
  size_t i = 0;
  for (int t = 1; t < 3; ++t) {
    for (int r = 1; r < 3; ++r) {
      // i walks the window in its own packed order while px finds the same pixel in the cube: i =
      // 0 is px 17.
      for (int c = 1; c < 4; ++c, ++i) {
        const size_t px = (static_cast<size_t>(t) * kH + r) * kW + c;
        EXPECT_EQ(part_mask[i], full_mask[px]);
        EXPECT_EQ(part[i * 2], full[px * 2]);
        EXPECT_EQ(part[i * 2 + 1], full[px * 2 + 1]);
      }
    }
  }
  // Frame end 4 lies past the three frames; the window is refused, not cut short.
  EXPECT_THROW(read_folder_window_into(plan, opt, FrameType::kFloat32, {0, 4, 0, 1, 0, 1},
                                       part.data(), part_mask),
               ValueError);

  // Band 0 holds 10 t + (0 .. 11) and band 1 adds 1000: only band 1 values above 1005 fall out.
  // The census counts pixels, as the mask drops them: a pixel goes when any band is outside.
  const RangeCensus census = census_value_range(plan, opt);
  EXPECT_EQ(census.valid, 3 * (kH * kW - 1));
  int64_t above = 0;
  for (int t = 0; t < 3; ++t) {
    // The no-data pixel of frame t is pixel t of row 0, hence p != t. Frame 0 adds 6 (1006 to
    // 1011) and the other two 11 each, so 28 of the 33 valid pixels are excluded.
    for (int p = 0; p < kH * kW; ++p) above += p != t && stored(t, 1, p / kW, p % kW) > 1005;
  }
  EXPECT_EQ(census.excluded, above);
  EXPECT_EQ(census.min, 1.0);  // frame 0's pixel 0 is no data
  // The extremes span both bands and include values outside the range: 1031 is above 1005.
  EXPECT_EQ(census.max, stored(2, 1, kH - 1, kW - 1));
  // The census keeps what the mask keeps, over the cube or a window, whatever the range: with
  // [0, 40] every band 0 value is inside, yet no pixel is left.
  for (const auto& range : {std::make_pair(0.0, 1005.0), std::make_pair(0.0, 40.0),
                            std::make_pair(15.0, 1025.0)}) {
    // With [15, 1025] both ends cut: frame 0 goes as its band 0 stays below 15, and frame 2 loses
    // the pixels whose band 1 passes 1025.
    opt.valid_range = range;
    read_folder_into(plan, opt, FrameType::kFloat32, full.data(), full_mask);
    read_folder_window_into(plan, opt, FrameType::kFloat32, w, part.data(), part_mask);
    const RangeCensus all = census_value_range(plan, opt);
    const RangeCensus some = census_value_range(plan, opt, w);
    EXPECT_EQ(all.valid - all.excluded, std::count(full_mask.begin(), full_mask.end(), 0))
        << range.second;
    EXPECT_EQ(some.valid - some.excluded, std::count(part_mask.begin(), part_mask.end(), 0))
        << range.second;
  }
  EXPECT_EQ(census_value_range(plan, opt, w).valid, 2 * 2 * 3);  // the window has no no data
  // valid is counted before the range is applied, so it still equals the census taken under the
  // first range.
  EXPECT_EQ(census_value_range(plan, opt, FolderWindow{0, 3, 0, kH, 0, kW}).valid, census.valid);
  EXPECT_THROW(census_value_range(plan, opt, FolderWindow{0, 4, 0, 1, 0, 1}), ValueError);
}

// A frame wider than one census read (8 MiB of float64 a row here) is counted a row at a
// time, with the same result as its mask.
TEST(FolderLoaderTest, CensusOfAWideFrameReadsRowsAtATime) {
  testutil::TempDir tmp;
  ensure_gdal();
  constexpr int kWide = 1 << 20, kRows = 5;
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  char compress[] = "COMPRESS=DEFLATE";
  // GDAL reads the option list up to the null pointer.
  char* options[] = {compress, nullptr};
  const fs::path path = tmp.path() / "wide_20200101.tif";
  GDALDataset* ds = drv->Create(path.c_str(), kWide, kRows, 1, GDT_Int16, options);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  ds->SetGeoTransform(gt);
  ds->GetRasterBand(1)->SetNoDataValue(-1);
  std::vector<int16_t> row(kWide);
  for (int r = 0; r < kRows; ++r) {
    // Row r has no data where c % 7 equals r, so the gaps shift from row to row and a count that
    // mixes up rows goes wrong.
    for (int c = 0; c < kWide; ++c) row[c] = static_cast<int16_t>(c % 7 == r ? -1 : (c + r) % 100);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r, kWide, 1, row.data(), kWide, 1,
                                             GDT_Int16, 0, 0),
              CE_None);
  }
  GDALClose(ds);
  FolderLoadOptions opt;
  opt.scale_factor = 1.0;
  opt.valid_range = std::make_pair(10.0, 60.0);
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  std::vector<float> values(static_cast<size_t>(kWide) * kRows);
  std::vector<uint8_t> mask(values.size());
  read_folder_into(plan, opt, FrameType::kFloat32, values.data(), mask);
  const RangeCensus census = census_value_range(plan, opt);
  int64_t valid = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kWide; ++c) valid += c % 7 != r;
  }
  EXPECT_EQ(census.valid, valid);
  EXPECT_EQ(census.valid - census.excluded, std::count(mask.begin(), mask.end(), 0));
  // Both extremes lie outside 10 to 60: they describe the valid data before the range cuts it.
  EXPECT_EQ(census.min, 0.0);
  EXPECT_EQ(census.max, 99.0);
}

// Physical values are stored x scale + offset (the raster's declared offset), with the same
// no-data pixels as stored values; no-data pixels hold 0 either way.
TEST(FolderLoaderTest, PhysicalValuesApplyScaleAndOffset) {
  testutil::TempDir tmp;
  for (int t = 0; t < 2; ++t) {
    const fs::path path = tmp.path() / fmt::format("f_2020010{}.tif", t + 1);
    write_tif(
        path, 1, [t](int, int r, int c) { return r == 2 && c == t ? -1 : stored(t, 0, r, c); },
        -1.0);
    // The offset is band metadata that write_tif does not set, so the closed file is opened again
    // for update.
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
    ASSERT_NE(ds, nullptr);
    ds->GetRasterBand(1)->SetOffset(5.0);
    GDALClose(ds);
  }
  FolderLoadOptions opt;
  opt.scale_factor = 0.5;
  opt.valid_range = std::make_pair(0.0, 9.0);  // physical: stored 0 .. 8
  const FolderPlan plan = plan_folder(tmp.path().string(), opt);
  ASSERT_EQ(plan.meta["add_offset"], 5.0);
  const size_t n = 2 * kH * kW;
  std::vector<float> raw(n), physical(n);
  std::vector<uint8_t> raw_mask(n), physical_mask(n);
  read_folder_into(plan, opt, FrameType::kFloat32, raw.data(), raw_mask);
  // Only the output changes. The range is tested on physical values either way, which is why the
  // masks must match.
  opt.physical_values = true;
  read_folder_into(plan, opt, FrameType::kFloat32, physical.data(), physical_mask);
  EXPECT_EQ(physical_mask, raw_mask);
  for (size_t i = 0; i < n; ++i) {
    const int t = static_cast<int>(i) / (kH * kW), p = static_cast<int>(i) % (kH * kW);
    const double v = stored(t, 0, p / kW, p % kW);
    // The limit 9.0 is itself kept: stored 8 gives 9.0, stored 9 gives 9.5 and goes. Frame 0 thus
    // keeps 0 to 7, its 8 being the no-data pixel, and frame 1 starts at 10 and keeps nothing.
    // Stored 7 reads as 7 or as 8.5.
    const bool missing = (p == 2 * kW + t) || v * 0.5 + 5.0 > 9.0;
    ASSERT_EQ(raw_mask[i], missing ? 1 : 0) << i;
    EXPECT_EQ(raw[i], missing ? 0.0f : static_cast<float>(v)) << i;
    EXPECT_EQ(physical[i], missing ? 0.0f : static_cast<float>(v * 0.5 + 5.0)) << i;
  }
}

}  // namespace
}  // namespace zema::io
