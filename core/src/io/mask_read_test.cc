/*
 * Checks the validity mask against small GeoTIFFs that the tests write into a temporary directory.
 * write_tif makes the file, read_mask runs the reader over it, and the tests compare the flags
 * after upsampling and for several pixel types and nodata values, then the errors for bad paths,
 * bad content and a bad size.
 */
#include "zema/io/mask_read.h"

#include <gdal_priv.h>

#include <cmath>
#include <optional>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// A GeoTIFF of `type` with `bands` bands; band 1 holds value(row, col), the others 0.
template <class F>
fs::path write_tif(const fs::path& path, int h, int w, GDALDataType type, F value,
                   std::optional<double> nodata, int bands = 1) {
  ensure_gdal();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = drv->Create(path.c_str(), w, h, bands, type, nullptr);
  EXPECT_NE(ds, nullptr);
  std::vector<double> v(h * w);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) v[r * w + c] = value(r, c);
  }
  GDALRasterBand* b = ds->GetRasterBand(1);
  if (nodata) b->SetNoDataValue(*nodata);
  EXPECT_EQ(b->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0), CE_None);
  // Closing writes out what GDAL still caches, so the reader that opens this path next finds the
  // whole file.
  GDALClose(ds);
  return path;
}

std::vector<char> read_mask(const fs::path& p, int h, int w) {
  // 7 is neither flag, so a cell the reader left alone fails the comparison. The elements are char
  // because vector<bool> packs its bits and has no bool array to hand out.
  std::vector<char> out(h * w, 7);
  read_validity_mask_into(p.string(), h, w, reinterpret_cast<bool*>(out.data()));
  return out;
}

TEST(MaskReadTest, HalfResolutionUpsampledByNearest) {
  TempDir tmp;
  // 2 x 3 file read up to 4 x 6: each cell covers a 2 x 2 block.
  const auto p = write_tif(
      tmp.path() / "m.tif", 2, 3, GDT_Byte,
      [](int r, int c) { return (r == 1 && c == 2) ? 255.0 : 1.0; }, 255.0);
  const auto m = read_mask(p, 4, 6);
  // File cell (1, 2) becomes rows 2 and 3, columns 4 and 5, the only cells equal to the nodata
  // value 255.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(m[r * 6 + c], (r >= 2 && c >= 4) ? 0 : 1) << r << c;
  }
}

struct NodataCase {
  const char* name;
  GDALDataType type;
  std::optional<double> nodata;
  std::vector<double> values;
  std::vector<char> valid;
  // Comes last so that the single-band cases can leave it out of their initializers.
  int bands = 1;
};

class MaskNodataTest : public ::testing::TestWithParam<NodataCase> {};

// The file is one row, as wide as the list of values, and is read at its own size, so no
// resampling takes part.
TEST_P(MaskNodataTest, ValidCells) {
  const auto& c = GetParam();
  TempDir tmp;
  const int w = static_cast<int>(c.values.size());
  const auto p = write_tif(
      tmp.path() / "m.tif", 1, w, c.type, [&](int, int col) { return c.values[col]; }, c.nodata,
      c.bands);
  EXPECT_EQ(read_mask(p, 1, w), c.valid);
}

// In Float32ComparedInFloat32 the stored 0.1 has to match the double 0.1 declared as nodata, while
// 0 stays valid because a nodata value is declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskNodataTest,
    ::testing::Values(
        NodataCase{"Nodata255", GDT_Byte, 255.0, {255, 0, 1, 254}, {0, 1, 1, 1}},
        NodataCase{"NoneDeclaredZeroMasked", GDT_Int16, std::nullopt, {0, -3, 5, 0}, {0, 1, 1, 0}},
        NodataCase{"NanNodataMasksNan", GDT_Float32, NAN, {NAN, 0, 1.5, NAN}, {0, 1, 1, 0}},
        NodataCase{"Float32ComparedInFloat32", GDT_Float32, 0.1, {0.1, 0.2, 0}, {0, 1, 1}},
        NodataCase{"OnlyBandOneCounts", GDT_Byte, std::nullopt, {0, 3}, {0, 1}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskReadTest, Errors) {
  TempDir tmp;
  EXPECT_THROW(read_mask(tmp.path() / "missing.tif", 2, 2), FileNotFoundError);
  const auto junk = tmp.path() / "junk.tif";
  std::FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a raster", f);
  std::fclose(f);
  EXPECT_THROW(read_mask(junk, 2, 2), OSError);
  // A readable file, so the zero height is the only reason left for the throw.
  const auto ok = write_tif(
      tmp.path() / "m.tif", 1, 1, GDT_Byte, [](int, int) { return 1.0; }, std::nullopt);
  std::vector<char> out(1);
  EXPECT_THROW(read_validity_mask_into(ok.string(), 0, 1, reinterpret_cast<bool*>(out.data())),
               ValueError);
}

}  // namespace
}  // namespace zema::io
