/*
 * Tests the overview GeoTIFF in both directions: what the encoder stores, what the reader returns,
 * and which inputs each refuses. Peek opens encoded bytes through GDAL directly, so the file can
 * be judged without the reader under test. geotiff_with works the other way and writes layouts the
 * encoder does not produce, to send read_into down its different paths. The memory files of both
 * helpers have fixed names, so two of a kind must not exist at once.
 */
#include "zema/io/overview_tif.h"

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::io {
namespace {

using testutil::message_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An independent look at the bytes through GDAL's own open (any driver).
struct Peek {
  // The memory file reads from `copy` in place, so the struct keeps its own bytes for as long as
  // the dataset is open.
  explicit Peek(const std::string& bytes) : copy(bytes) {
    VSIFCloseL(
        VSIFileFromMemBuffer(name, reinterpret_cast<GByte*>(copy.data()), copy.size(), FALSE));
    ds.reset(GDALDataset::Open(name, GDAL_OF_RASTER));
  }
  ~Peek() {
    // Closed by hand because the members are destroyed only after this body, when the name would
    // already be unlinked.
    ds.reset();
    VSIUnlink(name);
  }
  struct Close {
    void operator()(GDALDataset* d) const { GDALClose(d); }
  };
  const char* name = "/vsimem/overview_tif_test_peek.tif";
  std::string copy;
  std::unique_ptr<GDALDataset, Close> ds;
};

TEST(OverviewTif, RoundTripStoresNaNAsZeroAndInfinitiesAsTheTypeEnds) {
  // 2 x 3 x 2, band-interleaved by pixel.
  const std::vector<float> in = {1.5f, -2.0f, kNaN, 4.0f, kInf,   -kInf,
                                 7.0f, 8.25f, 9.0f, kNaN, -11.0f, 12.0f};
  OverviewTifOptions opt;
  // Six different numbers, so two terms swapped on the way to GDAL's order or back would show.
  opt.transform = {30.0, 0.5, 500.0, -0.25, -30.0, 900.0};
  opt.t_idx = 7;
  const std::string bytes = encode_overview_tif(in, 2, 3, 2, opt);

  OverviewTif tif(bytes, uint64_t{1} << 20);
  EXPECT_EQ(tif.height(), 2);
  EXPECT_EQ(tif.width(), 3);
  EXPECT_EQ(tif.bands(), 2);
  EXPECT_EQ(tif.transform(), *opt.transform);
  EXPECT_EQ(tif.t_idx(), 7);
  std::vector<float> out(12);
  tif.read_into(out);
  // The NaNs come back as 0 and the infinities as plus and minus FLT_MAX, the call having left
  // inf_as at its default; the other values are exact in float32.
  EXPECT_EQ(out, (std::vector<float>{1.5f, -2.0f, 0.0f, 4.0f, FLT_MAX, -FLT_MAX, 7.0f, 8.25f, 9.0f,
                                     0.0f, -11.0f, 12.0f}));

  Peek peek(bytes);
  ASSERT_TRUE(peek.ds);
  EXPECT_STREQ(peek.ds->GetDriver()->GetDescription(), "GTiff");
  EXPECT_STREQ(peek.ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  EXPECT_EQ(peek.ds->GetSpatialRef(), nullptr);
  for (int b = 1; b <= 2; ++b) {
    // Starts at 1 so that GDAL has to clear it: the zeros stored for NaN must not be declared as
    // nodata.
    int has_nodata = 1;
    peek.ds->GetRasterBand(b)->GetNoDataValue(&has_nodata);
    EXPECT_FALSE(has_nodata);
    EXPECT_EQ(peek.ds->GetRasterBand(b)->GetRasterDataType(), GDT_Float32);
  }
}

// Hundreds of strips, inflated on several threads at once: every value comes back in place.
TEST(OverviewTif, ManyStripsReadBackInPlace) {
  const int64_t h = 301, w = 700, c = 3;
  std::vector<float> in(static_cast<size_t>(h * w * c));
  // The pattern repeats after 9973 values while a row holds 2100, so within 301 rows a strip put
  // at the wrong row gives other numbers. Multiples of 0.25 of this size are exact in float32.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 9973) * 0.25f - 7.0f;
  const std::string bytes = encode_overview_tif(in, h, w, c, {});
  Peek peek(bytes);
  ASSERT_TRUE(peek.ds);
  int block_w = 0, block_h = 0;
  peek.ds->GetRasterBand(1)->GetBlockSize(&block_w, &block_h);
  // Holds only for blocks of at most 3 rows, which makes at least 101 strips for the threads to
  // share.
  EXPECT_LE(block_h * 100, h);

  OverviewTif tif(bytes, uint64_t{1} << 30);
  // NaN equals nothing, itself included, so a value that was never written fails the comparison.
  std::vector<float> out(in.size(), kNaN);
  tif.read_into(out);
  EXPECT_EQ(out, in);
}

// The bytes of an h x w x c GeoTIFF written by GDAL with the given creation options, for
// layouts other than our own encoder's.
std::string geotiff_with(const std::vector<float>& hwc, int h, int w, int c,
                         std::vector<const char*> options) {
  const char* name = "/vsimem/overview_tif_test_layout.tif";
  // GDAL's option list ends with a null pointer. The vector is taken by value, so the caller's
  // list is not changed.
  options.push_back(nullptr);
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* ds = gtiff->Create(name, w, h, c, GDT_Float32, const_cast<char**>(options.data()));
  const GSpacing pixel = sizeof(float) * c;
  EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, w, h, const_cast<float*>(hwc.data()), w, h, GDT_Float32,
                         c, nullptr, pixel, pixel * w, sizeof(float), nullptr),
            CE_None);
  GDALClose(ds);
  vsi_l_offset len = 0;
  GByte* data = VSIGetMemFileBuffer(name, &len, FALSE);
  // Copied before the unlink, which frees the buffer that `data` points to.
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  VSIUnlink(name);
  return bytes;
}

// Bands of block rows are read on several threads: strips of one and of several rows (the
// last one short), predictors, big-endian and uncompressed files, tiles, band-separate
// storage, and a damaged strip, which fails with GDAL's reason as a whole read.
TEST(OverviewTif, EveryLayoutReadsBackInPlace) {
  // The height is no multiple of the block heights used: 7 gives 14 strips with 6 rows in the
  // last, 10 gives 10 strips with 7, and 200 puts the whole image in one.
  const int h = 97, w = 61, c = 3;
  std::vector<float> in(static_cast<size_t>(h * w * c));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 997) * 0.5f - 3.0f;
  // The tiled and band-separate layouts are not plain strips, so read_strips declines them and the
  // parallel GDAL reads take over. Predictors and byte order are undone by libtiff while it
  // decodes a strip.
  const std::vector<std::vector<const char*>> layouts = {
      {"COMPRESS=DEFLATE"},
      {"COMPRESS=DEFLATE", "BLOCKYSIZE=7"},
      {"COMPRESS=DEFLATE", "BLOCKYSIZE=200"},
      {"COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
      {"COMPRESS=DEFLATE", "INTERLEAVE=BAND", "BLOCKYSIZE=5"},
      {"COMPRESS=LZW", "PREDICTOR=3"},
      {"COMPRESS=DEFLATE", "PREDICTOR=2", "BLOCKYSIZE=10"},
      {"COMPRESS=DEFLATE", "ENDIANNESS=BIG", "BLOCKYSIZE=3"},
      {"COMPRESS=NONE"}};
  for (const auto& layout : layouts) {
    const std::string bytes = geotiff_with(in, h, w, c, layout);
    std::vector<float> out(in.size(), kNaN);
    OverviewTif(bytes, uint64_t{1} << 30).read_into(out);
    // The last option is printed on failure, as it tells the layouts apart.
    EXPECT_EQ(out, in) << layout.back();
  }
  std::string damaged = geotiff_with(in, h, w, c, {"COMPRESS=DEFLATE", "BLOCKYSIZE=7"});
  // Flipping bits in place keeps the length, so the offsets in the file still point where they
  // did.
  for (size_t at = damaged.size() / 3; at < damaged.size() / 3 + 64; ++at) damaged[at] ^= 0x5A;
  std::vector<float> out(in.size());
  // Built outside message_of, so opening must still succeed and the error has to come from
  // read_into once its parallel attempts have failed.
  OverviewTif tif(damaged, uint64_t{1} << 30);
  EXPECT_THAT(message_of<OSError>([&] { tif.read_into(out); }),
              ::testing::StartsWith("overview.tif cannot be read: "));
}

TEST(OverviewTif, Float16AndFloat64InfinitiesFollowTheirType) {
  const std::vector<float> half = {kInf, -kInf};
  std::vector<float> out(2);
  // 65504 is the largest finite float16, given as inf_as so that the stored values would fit that
  // type again.
  OverviewTif(encode_overview_tif(half, 1, 1, 2, {}, 65504.0f), 1 << 20).read_into(out);
  EXPECT_EQ(out, (std::vector<float>{65504.0f, -65504.0f}));

  // DBL_MAX is beyond float32, so a float64 infinity is an infinity again when stored; other
  // values round as numpy's cast rounds them (taken from numpy).
  const double over = static_cast<double>(FLT_MAX);
  // In order: infinity becomes DBL_MAX and then infinity again, NaN becomes 0, 0.1 rounds to 0.1f,
  // a quarter ulp past FLT_MAX rounds back to it, half an ulp gives infinity, and -1e39 is far
  // enough out for negative infinity.
  const std::vector<double> wide = {std::numeric_limits<double>::infinity(),
                                    std::nan(""),
                                    0.1,
                                    over + 0x1p102,
                                    over + 0x1p103,
                                    -1e39};
  OverviewTif tif(encode_overview_tif(std::span<const double>(wide), 1, 1, 6, {}), 1 << 20);
  out.resize(6);
  tif.read_into(out);
  EXPECT_EQ(out, (std::vector<float>{kInf, 0.0f, 0.1f, FLT_MAX, kInf, -kInf}));
}

TEST(OverviewTif, WithoutGeoreferencingReadsAsIdentityAndNoFrame) {
  const std::vector<float> in(4, 1.0f);
  OverviewTif tif(encode_overview_tif(in, 2, 2, 1, {}), 1 << 20);
  // Identity in the option's order, where the scales sit at positions 0 and 4; GDAL's own order
  // would have them at 1 and 5.
  EXPECT_EQ(tif.transform(), (std::array<double, 6>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(tif.t_idx(), std::nullopt);
}

TEST(OverviewTif, WritesTheGivenCrs) {
  OGRSpatialReference srs;
  ASSERT_EQ(srs.importFromEPSG(32633), OGRERR_NONE);
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  OverviewTifOptions opt;
  opt.crs_wkt = wkt;
  // GDAL allocated the text, so CPLFree releases it; the option has its own copy by then.
  CPLFree(wkt);
  const std::vector<float> in(4, 1.0f);
  Peek peek(encode_overview_tif(in, 2, 2, 1, opt));
  ASSERT_NE(peek.ds->GetSpatialRef(), nullptr);
  EXPECT_STREQ(peek.ds->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
}

TEST(OverviewTif, RefusesAShapeThatDoesNotFitTheValues) {
  const std::vector<float> in(5, 1.0f);
  // One value too many: the count has to be equal, not merely sufficient.
  EXPECT_EQ(message_of<ValueError>([&] { encode_overview_tif(in, 2, 2, 1, {}); }),
            "overview holds 5 values; its shape (2, 2, 1) needs 4");
  // Here the count does agree, 0 values for 0 pixels, so this shows that an empty shape is refused
  // on its own account.
  EXPECT_EQ(
      message_of<ValueError>([&] { encode_overview_tif(std::span<const float>(), 0, 2, 1, {}); }),
      "overview of shape (0, 2, 1) has no pixels to write");
}

TEST(OverviewTif, RefusesWhatIsNoGeoTiffOrTooLarge) {
  // A VRT may read any local file or URL: only the GeoTIFF driver may open the bytes.
  const std::string vrt =
      "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"><VRTRasterBand dataType=\"Float32\" "
      "band=\"1\"><SimpleSource><SourceFilename>/etc/hostname</SourceFilename>"
      "</SimpleSource></VRTRasterBand></VRTDataset>";
  // The second input has a TIFF signature but no usable content. Its length is given because the
  // string would otherwise end at the embedded zero byte, after 3 characters.
  for (const std::string& bytes : {vrt, std::string("II*\0garbage", 11), std::string()}) {
    EXPECT_THROW(OverviewTif(bytes, 1 << 20), OSError);
  }
  const std::vector<float> in(64 * 64 * 3, 1.0f);
  const std::string tif = encode_overview_tif(in, 64, 64, 3, {});
  // 64 x 64 x 3 values of 4 bytes are exactly the limit, which is still allowed; one byte less is
  // refused.
  EXPECT_NO_THROW(OverviewTif(tif, 64 * 64 * 3 * 4));
  EXPECT_EQ(message_of<ValueError>([&] { OverviewTif(tif, 64 * 64 * 3 * 4 - 1); }),
            "overview.tif declares 64 x 64 x 3 float32 values (49152 bytes), more than the "
            "49151 bytes a container entry may expand to; bake the overview again with a "
            "smaller max_dim");
}

TEST(OverviewTif, RefusesAFrameItemThatIsNoInteger) {
  const std::vector<float> in(1, 1.0f);
  std::string bytes = encode_overview_tif(in, 1, 1, 1, {.t_idx = 12});
  // Same length, so the TIFF's offsets stay right.
  const size_t at = bytes.find(">12<");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 4, ">x2<");
  // Opening does not parse the frame item, so the damaged text surfaces only when t_idx is called.
  OverviewTif tif(bytes, 1 << 20);
  EXPECT_EQ(message_of<ValueError>([&] { tif.t_idx(); }),
            "overview.tif records ZEMA_T_IDX 'x2', which is no frame index; bake the overview "
            "again");
}

}  // namespace
}  // namespace zema::io
