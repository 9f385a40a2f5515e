/*
 * Saves small frames as GeoTIFFs and checks what ends up on disk: pixel values, no-data value,
 * georeferencing, compression, and the bytes themselves. Most checks read the file back through
 * Raster; GDAL or plain file reads are used for the storage details. Two parameterised suites
 * cover the pixel types and the thread counts, and the remaining tests cover refused arguments,
 * failed writes, writes started in the background and the pixel-centre axes. Refusals are compared
 * by their full text in most cases, so a change of wording in the exporter has to be made here as
 * well.
 */
#include "zema/io/frame_export.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <limits>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;
using testutil::message_of;
using testutil::TempDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// An ordinary number serves as the marker, so no case may use it as a real no-data value.
constexpr double kNone = -12345.0;  // "declares no no-data value" in the table below

// One band of eight pixels through one pixel type and the values the file must hold.
struct DtypeCase {
  const char* dtype;
  std::vector<double> stored;
  double declared;  // kNone, NaN or the value
  std::optional<double> nodata = std::nullopt;
};

// Chosen for the edges: below zero, three halves that tell rounding to even (0, 2, 2) from
// rounding up (1, 2, 3), a value beyond 8 bits, NaN and both infinities.
const std::vector<float> kPixels = {-1.6f, 0.5f, 1.5f, 2.5f, 300.7f, kNaN, kInf, -kInf};

class FrameDtypeTest : public testing::TestWithParam<DtypeCase> {};

TEST_P(FrameDtypeTest, ClipsRoundsAndFillsNaN) {
  const DtypeCase& k = GetParam();
  TempDir dir;
  const std::string path = (dir.path() / "f.tif").string();
  FrameTifOptions o;
  o.out_dtype = k.dtype;
  o.nodata = k.nodata;
  save_frame_as_tif(kPixels, 2, 4, 1, path, o);

  Raster r(path);
  ASSERT_EQ(r.count(), 1);
  EXPECT_EQ(r.band_type_name(1), k.dtype);
  std::vector<double> got(8);
  // The last two numbers are byte steps: 8 from pixel to pixel and 4 * 8 = 32 from row to row.
  r.read(1, 0, 0, 4, 2, got.data(), GDT_Float64, 8, 32);
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN does not equal itself, so it needs a branch of its own.
    if (std::isnan(k.stored[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], k.stored[i]) << "pixel " << i;
    }
  }
  const auto nd = r.nodata(1);
  if (k.declared == kNone) {
    EXPECT_FALSE(nd.has_value());
  } else if (std::isnan(k.declared)) {
    ASSERT_TRUE(nd.has_value());
    EXPECT_TRUE(std::isnan(*nd));
  } else {
    EXPECT_EQ(nd, k.declared);
  }
}

const double dNaN = std::nan("");
const double dInf = std::numeric_limits<double>::infinity();

// The f suffix in the float rows matters: the file holds the float32 nearest to -1.6, and widened
// to double that is not the double -1.6. 0.5, 1.5 and 2.5 are exact in both and need no suffix.
INSTANTIATE_TEST_SUITE_P(
    Types, FrameDtypeTest,
    testing::Values(
        // Integers: clipped, rounded to nearest with halves to even, NaN as 0 undeclared.
        DtypeCase{"uint8", {0, 0, 2, 2, 255, 0, 255, 0}, kNone},
        DtypeCase{"int16", {-2, 0, 2, 2, 301, 0, 32767, -32768}, kNone},
        DtypeCase{"uint16", {0, 0, 2, 2, 301, 0, 65535, 0}, kNone},
        DtypeCase{"int32", {-2, 0, 2, 2, 301, 0, 2147483647, -2147483648.0}, kNone},
        DtypeCase{"uint32", {0, 0, 2, 2, 301, 0, 4294967295.0, 0}, kNone},
        DtypeCase{"int16", {-2, 0, 2, 2, 301, -9999, 32767, -32768}, -9999, -9999.0},
        // Floats: as they are; NaN stays and is declared, or becomes the given value.
        DtypeCase{"float32", {-1.6f, 0.5, 1.5, 2.5, 300.7f, dNaN, dInf, -dInf}, dNaN},
        DtypeCase{"float64", {-1.6f, 0.5, 1.5, 2.5, 300.7f, dNaN, dInf, -dInf}, dNaN},
        DtypeCase{"float32", {-1.6f, 0.5, 1.5, 2.5, 300.7f, -1, dInf, -dInf}, -1, -1.0}));

TEST(FrameExport, WritesGeoreferencingBandsAndDeflate) {
  TempDir dir;
  const std::string path = (dir.path() / "geo.tif").string();
  // Three bands whose value tells band, row and column apart.
  const int64_t h = 3, w = 4, c = 3;
  std::vector<float> frame(h * w * c);
  // The value is (row * 4 + column) * 3 + band, so row 1, column 2, band 1 holds 19.
  for (int64_t i = 0; i < h * w * c; ++i) frame[i] = static_cast<float>(i);
  OGRSpatialReference srs;
  srs.importFromEPSG(32631);
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  FrameTifOptions o;
  // The option keeps its own copy of the text, so GDAL's buffer can be freed right after.
  o.crs_wkt = wkt;
  CPLFree(wkt);
  // Affine lists column step, rotation, left edge, then rotation, row step, top edge. GDAL wants
  // the edges first, and the exporter reorders them with to_gdal().
  o.transform = format::Affine{30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0};
  o.band_names = {"red", "nir", "swir"};
  save_frame_as_tif(frame, h, w, c, path, o);

  Raster r(path);
  EXPECT_EQ(r.height(), h);
  EXPECT_EQ(r.width(), w);
  // Saved as WKT, yet read back as a code: the file must keep the CRS well enough to be
  // recognised.
  EXPECT_EQ(r.crs_text(), "EPSG:32631");
  EXPECT_EQ(r.transform(), (std::array<double, 6>{30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0}));
  std::vector<float> back(frame.size());
  r.read_all_hwc(back.data());
  EXPECT_EQ(back, frame);
  for (int b = 1; b <= 3; ++b) EXPECT_EQ(r.band_description(b), o.band_names[b - 1]);

  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
  ASSERT_NE(ds, nullptr);
  // No compression was asked for, so this pins the default.
  EXPECT_STREQ(ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  GDALClose(ds);
}

TEST(FrameExport, WithoutGeoreferencingAndOverAnOldFile) {
  TempDir dir;
  const std::string path = (dir.path() / "plain.tif").string();
  save_frame_as_tif(std::vector<float>(6, 1.0f), 2, 3, 1, path);
  // The second frame has another shape, so one column and two bands prove that the old file was
  // replaced and not updated. Its empty CRS text must act like no CRS.
  save_frame_as_tif(std::vector<float>(2, 7.0f), 1, 1, 2, path, {.crs_wkt = ""});
  Raster r(path);
  EXPECT_EQ(r.count(), 2);
  EXPECT_EQ(r.width(), 1);
  EXPECT_FALSE(r.crs_text().has_value());
  EXPECT_EQ(r.band_description(1), "");
}

TEST(FrameExport, RefusesBadArgumentsBeforeWriting) {
  TempDir dir;
  const std::string path = (dir.path() / "bad.tif").string();
  const std::vector<float> frame(4);
  // The columns follow from c so that the shape always needs the four values of frame: 2 x 2 x 1
  // or 2 x 1 x 2. The size check then passes, and the argument under test is what fails.
  auto save = [&](FrameTifOptions o, int64_t c = 1) {
    save_frame_as_tif(frame, 2, 4 / (2 * c), c, path, o);
  };
  EXPECT_EQ(message_of<ValueError>([&] { save({.out_dtype = "int8"}); }),
            "out_dtype 'int8' is not a supported pixel type; use one of 'uint8', 'int16', "
            "'uint16', 'int32', 'uint32', 'float32', 'float64'");
  // One above the largest uint8; the next case is in range but not whole.
  EXPECT_EQ(message_of<ValueError>([&] { save({.out_dtype = "uint8", .nodata = 256.0}); }),
            "nodata 256.0 does not fit out_dtype 'uint8'; give an integer from 0 to 255, or none");
  EXPECT_EQ(message_of<ValueError>([&] { save({.out_dtype = "int16", .nodata = 0.5}); }),
            "nodata 0.5 does not fit out_dtype 'int16'; give an integer from -32768 to 32767, "
            "or none");
  // No out_dtype is given, so the message also shows that float32 is the default.
  EXPECT_EQ(message_of<ValueError>([&] { save({.nodata = 1e300}); }),
            "nodata 1e+300 is beyond the float32 range; give a smaller value or out_dtype "
            "'float64'");
  EXPECT_EQ(message_of<ValueError>([&] {
              save({.band_names = {"a", "b"}});
            }),
            "band_names has 2 names for a frame of 1 bands; give one name per band, or none");
  // Searched for and not compared whole, because advice follows the quoted text.
  EXPECT_NE(message_of<ValueError>([&] {
              save({.crs_wkt = "not a crs"});
            }).find("crs is not readable WKT: not a crs"),
            std::string::npos);
  EXPECT_EQ(message_of<ValueError>([&] { save({.threads = -1}); }),
            "threads -1 is below 0; give a thread count, or 0 for as many as are free");
  EXPECT_EQ(message_of<ValueError>([&] { save_frame_as_tif({}, 0, 3, 1, path); }),
            "frame of shape (0, 3, 1) has no pixels to write");
  // None of the refusals above may have created the target.
  EXPECT_FALSE(fs::exists(path));

  // A missing parent folder is reported under the path the caller gave, not under the temporary's
  // name.
  const std::string nowhere = (dir.path() / "missing" / "f.tif").string();
  EXPECT_EQ(message_of<FileNotFoundError>([&] { save_frame_as_tif(frame, 2, 2, 1, nowhere); }),
            "[Errno 2] No such file or directory: '" + nowhere + "'");
}

TEST(FrameExport, LzwPredictorBigTiffAndCrsText) {
  TempDir dir;
  const std::string path = (dir.path() / "lzw.tif").string();
  std::vector<float> frame(5 * 6 * 2);
  // Multiples of 0.25 this small are exact in float32, so the values can be compared for equality.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.25f * static_cast<float>(i);
  // Index 3 is band 1 of the second pixel. With no no-data value given it must come back as NaN.
  frame[3] = kNaN;
  // A code such as EPSG:32631 is not WKT, so it is accepted only with crs_user_input set.
  save_frame_as_tif(frame, 5, 6, 2, path,
                    {.crs_wkt = "EPSG:32631",
                     .compress = "lzw",
                     .predictor = 2,
                     .bigtiff = true,
                     .crs_user_input = true});
  EXPECT_FALSE(fs::exists(path + ".part"));
  Raster r(path);
  EXPECT_EQ(r.crs_text(), "EPSG:32631");
  std::vector<float> back(frame.size());
  r.read_all_hwc(back.data());
  for (size_t i = 0; i < frame.size(); ++i) {
    if (i == 3) {
      EXPECT_TRUE(std::isnan(back[i]));
    } else {
      EXPECT_EQ(back[i], frame[i]) << i;
    }
  }
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
  ASSERT_NE(ds, nullptr);
  EXPECT_STREQ(ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
  EXPECT_STREQ(ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "2");
  GDALClose(ds);
  // Byte 2 and 3 of a BigTIFF header hold 43; a classic TIFF holds 42.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char head[4] = {};
  ASSERT_EQ(std::fread(head, 1, 4, f), 4u);
  std::fclose(f);
  // The number takes two bytes, one of them 0, so the sum is 43 whichever byte order the file
  // uses.
  EXPECT_EQ(head[2] + head[3], 43);

  // CRS text naming a file is refused rather than read.
  const std::string wkt_file = (dir.path() / "crs.wkt").string();
  {
    OGRSpatialReference srs;
    // The file holds valid WKT, so a refusal can only come from the text being a file name. If the
    // exporter opened it, the save would succeed.
    srs.importFromEPSG(4326);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    std::FILE* out = std::fopen(wkt_file.c_str(), "w");
    std::fputs(wkt, out);
    std::fclose(out);
    CPLFree(wkt);
  }
  EXPECT_THROW(
      save_frame_as_tif(frame, 5, 6, 2, path, {.crs_wkt = wkt_file, .crs_user_input = true}),
      ValueError);
  EXPECT_EQ(
      message_of<ValueError>([&] { save_frame_as_tif(frame, 5, 6, 2, path, {.predictor = 5}); }),
      "predictor 5 is not a GeoTIFF predictor; use 0 (none), 1, 2 or 3");
  EXPECT_EQ(
      message_of<ValueError>([&] { save_frame_as_tif(frame, 5, 6, 2, path, {.compress = "zip"}); }),
      "compress 'zip' is not supported; use 'deflate', 'lzw' or 'none'");
}

TEST(FrameExport, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = (dir.path() / "keep.tif").string();
  // The old file is 3 columns wide and the failing frame 2, so the width read back tells which one
  // is there.
  save_frame_as_tif(std::vector<float>(6, 3.0f), 2, 3, 1, path);
  const auto size = fs::file_size(path);
  // What a killed export left, and a write that GDAL refuses once its file exists.
  std::ofstream(path + ".Ab12Cd.part") << "partial";
  // Predictor 3 is for floating-point samples. The exporter accepts the number and GDAL refuses it
  // for int16, which is why this is an OSError and not a ValueError.
  EXPECT_THROW(save_frame_as_tif(std::vector<float>(4, 9.0f), 2, 2, 1, path,
                                 {.out_dtype = "int16", .compress = "lzw", .predictor = 3}),
               OSError);
  ASSERT_EQ(fs::file_size(path), size);
  Raster r(path);
  EXPECT_EQ(r.width(), 3);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // The listing must hold the target alone: the failed write's temporary is gone, and so is the
  // planted leftover of an earlier export.
  EXPECT_EQ(names, std::vector<std::string>{"keep.tif"});
}

// Frames of many strips: one row per strip, strips of many rows ending part-way, and more
// rows than one conversion batch holds.
struct ThreadedCase {
  const char* dtype;
  const char* compress;
  int predictor;
  int64_t h, w, c;
  std::optional<double> nodata = std::nullopt;
};

class FrameThreadsTest : public testing::TestWithParam<ThreadedCase> {};

TEST_P(FrameThreadsTest, SameBytesForAnyThreadCountAndValuesAsGiven) {
  const ThreadedCase& k = GetParam();
  std::vector<float> frame(static_cast<size_t>(k.h * k.w * k.c));
  for (size_t i = 0; i < frame.size(); ++i) {
    // NaN at every 97th value, starting with index 5, falls in changing columns and bands. The
    // other values stay within -100 and 100, so int16 never has to clip them.
    frame[i] = i % 97 == 5 ? kNaN : std::sin(0.001f * static_cast<float>(i)) * 100.0f;
  }
  TempDir dir;
  std::vector<std::string> bytes;
  // One thread makes the exporter leave out GDAL's thread option, while seven sets it, so both
  // ways of writing are compared.
  for (int threads : {1, 7}) {
    const std::string path = (dir.path() / ("t" + std::to_string(threads) + ".tif")).string();
    FrameTifOptions o;
    o.out_dtype = k.dtype;
    o.compress = k.compress;
    o.predictor = k.predictor;
    o.nodata = k.nodata;
    o.threads = threads;
    o.transform = format::Affine{30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0};
    save_frame_as_tif(frame, k.h, k.w, k.c, path, o);
    bytes.push_back(testutil::slurp(path));
  }
  EXPECT_EQ(bytes[0].size(), bytes[1].size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files; the sizes
  // above give a readable first hint.
  EXPECT_TRUE(bytes[0] == bytes[1]);

  Raster r((dir.path() / "t7.tif").string());
  std::vector<double> back(frame.size());
  for (int b = 1; b <= k.c; ++b) {
    // Reads one band at a time into the interleaved buffer: it starts at b - 1 and steps over the
    // other bands, 8 * c bytes per pixel.
    r.read(b, 0, 0, k.w, k.h, back.data() + (b - 1), GDT_Float64, 8 * k.c, 8 * k.c * k.w);
  }
  const bool integer = std::string(k.dtype) == "int16";
  // What a NaN pixel must have become: the given value, else 0 for int16 and NaN for the float
  // types.
  const double fill = k.nodata ? *k.nodata : (integer ? 0.0 : std::nan(""));
  for (size_t i = 0; i < frame.size(); ++i) {
    // Widening a float to double is exact, so float values are compared without a tolerance.
    const double want = std::isnan(frame[i]) ? fill
                        : integer            ? std::nearbyint(double{frame[i]})
                                             : double{frame[i]};
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(back[i])) << i;
    } else {
      ASSERT_EQ(back[i], want) << "value " << i;
    }
  }
}

// The float64 case is the one that needs several batches: 2048 * 4 * 8 = 65536 bytes a row makes
// 64 rows to a 4 MiB batch, so its 150 rows are converted as 64, 64 and 22.
INSTANTIATE_TEST_SUITE_P(Shapes, FrameThreadsTest,
                         testing::Values(ThreadedCase{"float32", "lzw", 2, 40, 700, 4},
                                         ThreadedCase{"float32", "deflate", 0, 257, 33, 3},
                                         ThreadedCase{"float32", "lzw", 2, 61, 50, 2, -1.0},
                                         ThreadedCase{"float64", "lzw", 2, 150, 2048, 4},
                                         ThreadedCase{"int16", "deflate", 2, 90, 301, 1, -9999.0}));

TEST(FrameExport, StartedWritesMatchTheDirectOneAndReportTheirErrors) {
  TempDir dir;
  std::vector<float> frame(30 * 400 * 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = std::cos(0.01f * static_cast<float>(i));
  const FrameTifOptions o{.band_names = {"a", "b"}, .compress = "lzw", .predictor = 2};
  const std::string direct = (dir.path() / "direct.tif").string();
  save_frame_as_tif(frame, 30, 400, 2, direct, o);
  // Two at once, as a series overlaps a frame's write with the next one's.
  auto first = start_save_frame_as_tif(frame, 30, 400, 2, (dir.path() / "1.tif").string(), o);
  auto second = start_save_frame_as_tif(frame, 30, 400, 2, (dir.path() / "2.tif").string(), o);
  first.get();
  second.get();
  for (const char* name : {"1.tif", "2.tif"}) {
    // The background path must give the same bytes as the direct call, even with two writes
    // running together.
    EXPECT_TRUE(testutil::slurp(dir.path() / name) == testutil::slurp(direct)) << name;
  }
  const std::string nowhere = (dir.path() / "missing" / "f.tif").string();
  // The start itself does not throw; the error is kept in the future and keeps its type and text
  // when get() rethrows it.
  auto failed = start_save_frame_as_tif(frame, 30, 400, 2, nowhere, o);
  EXPECT_EQ(message_of<FileNotFoundError>([&] { failed.get(); }),
            "[Errno 2] No such file or directory: '" + nowhere + "'");
  auto refused = start_save_frame_as_tif(frame, 30, 400, 2, direct, {.predictor = 9});
  EXPECT_THROW(refused.get(), ValueError);
}

TEST(FrameExport, PixelCentreAxes) {
  const format::Affine t{30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0};
  // Half a pixel in from the edge: 500000 + 0.5 * 30 = 500015. Rows step down, so the first y is
  // 4600000 - 15.
  EXPECT_EQ(column_centres(t, 3), (std::vector<double>{500015.0, 500045.0, 500075.0}));
  EXPECT_EQ(row_centres(t, 2), (std::vector<double>{4599985.0, 4599955.0}));
  // A rotated grid: each axis follows its own pixel line through the first row or column.
  const format::Affine rot{2.0, 1.0, 0.0, 1.0, -2.0, 0.0};
  // Here x = 2 * column + row and y = column - 2 * row. At column 0.5, row 0.5 this gives x = 1.5
  // and y = -0.5; the next column adds 2 to x and the next row takes 2 from y.
  EXPECT_EQ(column_centres(rot, 2), (std::vector<double>{1.5, 3.5}));
  EXPECT_EQ(row_centres(rot, 2), (std::vector<double>{-0.5, -2.5}));
  // No columns give an empty axis, not an error.
  EXPECT_TRUE(column_centres(t, 0).empty());
}

}  // namespace
}  // namespace zema::io
