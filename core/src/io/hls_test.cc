/*
 * Checks name parsing, completeness, tile reading and refusals on granules written to temporary
 * folders. write_tif makes one small raster and write_granule a full set of them, with values that
 * encode channel and column, so a read that mixes up either one shows. The name tests need no
 * files, and the completeness test uses plain text files, since only names and sizes count there.
 */
#include "zema/io/hls.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <fstream>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/io/raster.h"

namespace zema::io::hls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testutil::message_of;
using testutil::TempDir;

constexpr int kSide = 160;  // 160 x 160 x 2 bytes passes the 50000-byte completeness bound

// A one-band GeoTIFF of `type` holding value(row, col).
template <class F>
void write_tif(const fs::path& path, GDALDataType type, F value,
               std::optional<double> nodata = std::nullopt) {
  // GDAL has to be initialised before the driver lookup, because a driver that isn't registered
  // yet comes back as null.
  ensure_gdal();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.c_str(), kSide, kSide, 1, type, nullptr);
  ASSERT_NE(ds, nullptr);
  // GDAL's order: x origin, pixel width, row rotation, y origin, column rotation, pixel height.
  // The source reports the same numbers in another order, with the origins at positions 2 and 5.
  double gt[6] = {500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(32631);
  ds->SetSpatialRef(&srs);
  // Values are handed over as double whatever the file's type; GDAL converts them while writing.
  std::vector<double> v(kSide * kSide);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) v[r * kSide + c] = value(r, c);
  }
  GDALRasterBand* b = ds->GetRasterBand(1);
  if (nodata) b->SetNoDataValue(*nodata);
  ASSERT_EQ(b->RasterIO(GF_Write, 0, 0, kSide, kSide, v.data(), kSide, kSide, GDT_Float64, 0, 0),
            CE_None);
  // Closing flushes the data to disk. Until then a reader, or a check of the file size, could see
  // an unfinished file.
  GDALClose(ds);
}

// A granule whose channel c holds 100 * (c + 1) + col, with Fmask `fmask(row, col)`.
template <class F>
fs::path write_granule(const fs::path& root, const std::string& id, F fmask) {
  // The sensor is taken from the id, so the id alone decides which assets are written. In an L30
  // granule channel 3 goes to B05 and holds 405 at column 5; an S30 granule has the same value in
  // B8A.
  const fs::path dir = root / id;
  fs::create_directories(dir);
  const int64_t sensor = parse_granule_id(id).sensor_id;
  const auto& bands = hls_bands();
  for (size_t c = 0; c < bands.size(); ++c) {
    const auto& asset = sensor == kSensorS30 ? bands[c].s30_asset : bands[c].l30_asset;
    if (!asset) continue;
    write_tif(dir / (id + "." + *asset + ".tif"), GDT_Int16,
              [c](int, int col) { return 100.0 * (c + 1) + col; });
  }
  write_tif(dir / (id + ".Fmask.tif"), GDT_UInt16, fmask);
  return dir;
}

// Builds the expected time from month and day, independent of the day-of-year arithmetic under
// test.
TimePoint at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return TimePoint{sys_days{year{y} / m / d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// For names that must be refused, only `name` and `ok` are given. The other fields are then
// value-initialised and not looked at.
struct IdCase {
  const char* name;
  bool ok;
  int64_t sensor;
  const char* tile;
  TimePoint when;
};

class GranuleIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(GranuleIdTest, ParsesOrRefuses) {
  const IdCase& c = GetParam();
  if (!c.ok) {
    EXPECT_THROW(parse_granule_id(c.name), ValueError);
    return;
  }
  const GranuleId id = parse_granule_id(c.name);
  EXPECT_EQ(id.sensor_id, c.sensor);
  EXPECT_EQ(id.tile, c.tile);
  EXPECT_EQ(id.acquired, c.when);
}

// Day 123 of 2023 is 3 May, as January to April have 120 days. Day 366 is accepted in 2024 and
// refused in 2023, and also in 2100, which is divisible by 100 but not by 400. The remaining
// refusals each break one rule: a lower-case tile, text before or after the pattern, day 0 or 367,
// hour 24, an unknown product.
INSTANTIATE_TEST_SUITE_P(
    Names, GranuleIdTest,
    ::testing::Values(
        IdCase{"HLS.S30.T31UFQ.2023123T103021", true, kSensorS30, "T31UFQ", at(2023, 5, 3, 10, 30, 21)},
        IdCase{"HLS.L30.T31UFQ.2023123T103021.B02.tif", true, kSensorL30, "T31UFQ",
               at(2023, 5, 3, 10, 30, 21)},
        IdCase{"/data/tile/HLS.L30.T10SEG.2024001T000000", true, kSensorL30, "T10SEG", at(2024, 1, 1)},
        IdCase{"HLS.S30.T31UFQ.2024366T120000", true, kSensorS30, "T31UFQ", at(2024, 12, 31, 12)},
        IdCase{"HLS.S30.T31UFQ.2023366T120000", false},
        IdCase{"HLS.S30.T31UFQ.2100366T120000", false},
        IdCase{"HLS.S30.t31ufq.2023123T103021", false},
        IdCase{"HLS.S30.T31UFQ.2023123T103021x", false},
        IdCase{"xHLS.S30.T31UFQ.2023123T103021", false},
        IdCase{"HLS.S30.T31UFQ.2023000T103021", false},
        IdCase{"HLS.S30.T31UFQ.2023367T103021", false},
        IdCase{"HLS.S30.T31UFQ.2023123T243021", false},
        IdCase{"HLS.X30.T31UFQ.2023123T103021", false}));

// Only the last component is matched, yet the message must keep the folders so the user can find
// the offending path.
TEST(HlsGranules, RefusedNameIsQuotedWhole) {
  EXPECT_EQ(message_of<ValueError>([] { parse_granule_id("/a/b/HLS.S30.nope"); }),
            "not an HLS granule id: /a/b/HLS.S30.nope");
}

TEST(HlsGranules, CompletenessNeedsEveryAssetOfItsSensorAtFullSize) {
  TempDir tmp;
  // Writes one file of `size` bytes per asset, except `small`, which gets one byte less. The
  // content is no TIFF at all, which shows that completeness does not open the files.
  auto make = [&](const std::string& id, const std::vector<std::string>& assets, size_t size,
                  const std::string& small = "") {
    const fs::path dir = tmp.path() / id;
    fs::create_directories(dir);
    for (const auto& a : assets) {
      std::ofstream(dir / (id + "." + a + ".tif")) << std::string(a == small ? size - 1 : size, 'x');
    }
    return dir.string();
  };
  const auto s30 = needed_assets(kSensorS30);
  const auto l30 = needed_assets(kSensorL30);
  EXPECT_EQ(l30, (std::vector<std::string>{"Fmask", "B02", "B03", "B04", "B05", "B06", "B07"}));
  EXPECT_TRUE(granule_complete(make("HLS.S30.T31UFQ.2023001T000000", s30, 50000), kSensorS30));
  // B08 at 49999 bytes spoils an otherwise complete set, while 50000 bytes passed just above, so
  // the pair pins the bound exactly.
  EXPECT_FALSE(granule_complete(make("HLS.S30.T31UFQ.2023002T000000", s30, 50000, "B08"), kSensorS30));
  EXPECT_TRUE(granule_complete(make("HLS.L30.T31UFQ.2023003T000000", l30, 50000), kSensorL30));
  // Drops the first entry, which the expectation above has shown to be Fmask. All bands are
  // present and large enough, so the mask alone decides.
  std::vector<std::string> no_fmask(l30.begin() + 1, l30.end());
  EXPECT_FALSE(granule_complete(make("HLS.L30.T31UFQ.2023004T000000", no_fmask, 60000), kSensorL30));
  // A folder that doesn't exist is merely incomplete, whereas asset_path throws for it.
  EXPECT_FALSE(granule_complete((tmp.path() / "missing").string(), kSensorL30));
  EXPECT_EQ(message_of<FileNotFoundError>([&] { asset_path((tmp.path() / "x").string(), "B04"); }),
            "B04 not found in " + (tmp.path() / "x").string());
}

TEST(HlsTileSource, ReadsBothSensorsWithMaskingAndTheirOwnChannels) {
  TempDir tmp;
  // Fmask per column: 0 valid, 1/2/4/8/255 masked, 16..128 valid.
  const std::vector<double> fm = {0, 1, 2, 4, 8, 255, 16, 32, 64, 128};
  auto fmask = [&](int, int col) { return col < 10 ? fm[col] : 0.0; };
  // Both granules have the same time and sit in separate subfolders, S30 in the one walked first.
  // Finding L30 as frame 0 therefore proves the tie-break by sensor id, and finding them at all
  // proves the descent into folders.
  write_granule(tmp.path() / "a", "HLS.S30.T31UFQ.2023123T103021", fmask);
  write_granule(tmp.path() / "b", "HLS.L30.T31UFQ.2023123T103021", fmask);
  // A granule whose B02 is missing is skipped; one outside the year too.
  fs::create_directories(tmp.path() / "HLS.L30.T31UFQ.2023124T000000");
  // This granule is complete, so only the year filter can keep it out.
  write_granule(tmp.path(), "HLS.L30.T31UFQ.2022365T000000", fmask);

  GranuleFilter filter;
  filter.year = 2023;
  // Rows 2 to 7 and columns 0 to 12 give a 5 x 12 source. Its y origin moves down two rows of 30:
  // 4600000 - 60 = 4599940.
  const HlsTileSource src(tmp.path().string(), filter, std::vector<int64_t>{2, 7, 0, 12});
  ASSERT_EQ(src.n_frames(), 2);
  EXPECT_EQ(src.granules()[0].sensor_id, kSensorL30);
  EXPECT_EQ(src.granules()[1].sensor_id, kSensorS30);
  EXPECT_EQ(src.tile(), "T31UFQ");
  EXPECT_EQ(src.dtype(), "int16");
  EXPECT_EQ(src.crs(), "EPSG:32631");
  EXPECT_EQ(src.height(), 5);
  EXPECT_EQ(src.width(), 12);
  EXPECT_EQ(src.transform(), (std::array<double, 6>{30.0, 0.0, 500000.0, 0.0, -30.0, 4599940.0}));

  std::vector<float> out(2 * 12 * kChannels);
  // -1 must give the same frame as 1, the last of the two.
  for (int64_t t : {0, 1, -1}) {
    // Rows 1 to 3 count from the window's own start, so these are rows 3 and 4 of the file.
    src.read_window_into(t, 1, 3, 0, 12, out);
    const bool s30 = (t != 0);
    for (int r = 0; r < 2; ++r) {
      for (int col = 0; col < 12; ++col) {
        const bool masked = col >= 1 && col <= 5;
        for (int c = 0; c < kChannels; ++c) {
          const float v = out[(r * 12 + col) * kChannels + c];
          // Columns 1 to 5 carry the mask values 1, 2, 4, 8 and 255, and L30 has no assets for
          // channels 6 and up.
          if (masked || (!s30 && c >= 6)) {
            EXPECT_TRUE(std::isnan(v)) << "t=" << t << " col=" << col << " c=" << c;
          } else {
            // Exact equality holds because the expected value goes through the same single float
            // multiplication as the reader's.
            EXPECT_EQ(v, static_cast<float>(100 * (c + 1) + col) * static_cast<float>(kHlsScale));
          }
        }
      }
    }
  }
  EXPECT_THROW(src.read_window_into(2, 0, 2, 0, 12, out), IndexError);
}

TEST(HlsTileSource, FillValueIsTheDeclaredNodataElseMinus9999) {
  TempDir tmp;
  const std::string id = "HLS.L30.T31UFQ.2023010T000000";
  // Writes a complete granule first; blue and green are then replaced, so the folder still passes
  // the completeness check.
  write_granule(tmp.path(), id, [](int, int) { return 0.0; });
  const fs::path dir = tmp.path() / id;
  // Blue declares nothing: -9999 is fill. Green declares 0: 0 is fill, -9999 a value.
  write_tif(dir / (id + ".B02.tif"), GDT_Int16, [](int, int col) { return col == 0 ? -9999.0 : 7.0; });
  write_tif(dir / (id + ".B03.tif"), GDT_Int16,
            [](int, int col) { return col == 0 ? -9999.0 : (col == 1 ? 0.0 : 7.0); }, 0.0);
  const HlsTileSource src(tmp.path().string(), {}, std::nullopt);
  EXPECT_EQ(src.height(), kSide);
  std::vector<float> out(3 * kChannels);
  src.read_window_into(0, 0, 1, 0, 3, out);
  EXPECT_TRUE(std::isnan(out[0 * kChannels + 0]));
  // In green, column 0 holds -9999 as an ordinary value, scaled like others, because the declared
  // 0 replaces the default fill. Column 1 holds that 0 and turns into NaN, and column 2 is an
  // ordinary 7.
  EXPECT_EQ(out[0 * kChannels + 1], -9999.0f * static_cast<float>(kHlsScale));
  EXPECT_TRUE(std::isnan(out[1 * kChannels + 1]));
  EXPECT_EQ(out[2 * kChannels + 1], 7.0f * static_cast<float>(kHlsScale));
}

TEST(HlsTileSource, RefusesBadWindowsAndMixedTiles) {
  TempDir tmp;
  // The folder is still empty, so getting the window message rather than "no granules" shows which
  // check runs first.
  EXPECT_EQ(message_of<ValueError>([&] {
              HlsTileSource(tmp.path().string(), {}, std::vector<int64_t>{0, 1, 2});
            }),
            "spatial_window must be [row0, row1, col0, col1]");
  EXPECT_EQ(message_of<FileNotFoundError>([&] { HlsTileSource(tmp.path().string(), {}, std::nullopt); }),
            "no HLS L30/S30 granules under " + tmp.path().string());
  write_granule(tmp.path(), "HLS.L30.T31UFQ.2023010T000000", [](int, int) { return 0.0; });
  // Start and end row are equal, so the window is empty and refused although it lies within the
  // raster.
  EXPECT_EQ(message_of<ValueError>([&] {
              HlsTileSource(tmp.path().string(), {}, std::vector<int64_t>{0, 0, 0, 10});
            }),
            "spatial_window (0, 0, 0, 10) outside 160x160");
  // A second complete granule on another tile; an incomplete one would be skipped by the scan and
  // raise no conflict.
  write_granule(tmp.path(), "HLS.L30.T31UGQ.2023011T000000", [](int, int) { return 0.0; });
  EXPECT_EQ(message_of<ValueError>([&] { HlsTileSource(tmp.path().string(), {}, std::nullopt); }),
            "HlsTileSource requires one MGRS tile, found ['T31UFQ', 'T31UGQ']");
}

}  // namespace
}  // namespace zema::io::hls
