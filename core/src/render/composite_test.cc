/*
 * Runs each picture-composing call on small frames and compares the result with values found
 * another way, either a plain per-pixel loop or literals worked out by hand. The larger tests fill
 * a frame with random_frame, make one call over all of it and then rebuild the expected output
 * pixel by pixel. byte_ref holds the float-to-byte rule for the RGB and grey tests. color_index
 * has its bin edges checked by a test of its own, and the colormap test then relies on it to find
 * the expected table row.
 */
#include "zema/render/composite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {
namespace {

// A frame with NaN, infinities, zeros and values around [0, 1].
std::vector<float> random_frame(int64_t n, uint32_t seed) {
  // A fixed seed gives the same frame on each run, and the range passes both ends of [0, 1] so
  // that clamping is exercised.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.3f, 1.3f);
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) {
    // 37 shares no factor with the 3 or 4 bands used here, so the special values move from band to
    // band: with 4 bands the NaN at index 3 is in band 3, the next one at index 40 in band 0.
    switch (i % 37) {
      case 3:
        v[i] = NAN;
        break;
      case 5:
        v[i] = INFINITY;
        break;
      case 7:
        v[i] = -INFINITY;
        break;
      case 11:
        v[i] = 0.0f;
        break;
      default:
        v[i] = u(rng);
    }
  }
  return v;
}

// NaN has to be caught first: both comparisons are false for it and casting it to an integer is
// undefined. Infinities clamp to 0 or 255, and the cast truncates, so 0.5 gives 127.5 and then
// 127.
uint8_t byte_ref(float x) {
  if (std::isnan(x)) return 0;
  if (x < 0.0f) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  return static_cast<uint8_t>(x * 255.0f);
}

TEST(ComposeRgbTest, StretchAndMaskAgainstScalarLoop) {
  const int64_t h = 53, w = 41, c = 4;
  const auto vals = random_frame(h * w * c, 1);
  // vector<char> stands in for a bool array because vector<bool> packs its bits and has no bool
  // pointer to pass.
  std::vector<char> nodata(h * w, 0);
  for (int64_t p = 0; p < h * w; p += 13) nodata[p] = 1;
  const auto* nd = reinterpret_cast<const bool*>(nodata.data());
  // Band 3 is used twice and the order is not ascending, so a call that assumed distinct or sorted
  // bands would fail here.
  const std::array<int64_t, 3> bands{3, 3, 2};
  // Three cases: no stretch, an ordinary one, and equal bounds, where the zero width is raised to
  // 1e-6. In the last, 0.6 becomes about 100000 and clamps to 255, while 0.5 and below give 0.
  for (auto bounds : {std::optional<std::pair<double, double>>{},
                      std::optional<std::pair<double, double>>{{0.1, 0.9}},
                      std::optional<std::pair<double, double>>{{0.5, 0.5}}}) {
    // The filler 7 makes a skipped write show up, masked pixels included, since those must come
    // out as 0.
    std::vector<uint8_t> out(h * w * 3, 7);
    compose_rgb_into(vals.data(), h, w, c, bands, bounds, nd, out.data());
    for (int64_t p = 0; p < h * w; ++p) {
      for (int k = 0; k < 3; ++k) {
        float v = vals[p * c + bands[k]];
        if (bounds) {
          // The width is subtracted in double and then narrowed, while the value stays in float;
          // exact byte equality depends on keeping this order.
          const float lo = static_cast<float>(bounds->first);
          v = (v - lo) / static_cast<float>(std::max(bounds->second - bounds->first, 1e-6));
        }
        ASSERT_EQ(out[p * 3 + k], nodata[p] ? 0 : byte_ref(v)) << p;
      }
    }
  }
}

// 0.999 * 255 is 254.745, which truncates to 254 where rounding would give 255. Band 3 of a 3-band
// frame is the first index out of range.
TEST(ComposeRgbTest, TruncatesAndRefusesBadBand) {
  const std::vector<float> vals{0.999f, 1.0f, 0.5f};
  std::vector<uint8_t> out(3);
  compose_rgb_into(vals.data(), 1, 1, 3, {0, 1, 2}, std::nullopt, nullptr, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{254, 255, 127}));
  EXPECT_THROW(compose_rgb_into(vals.data(), 1, 1, 3, {0, 1, 3}, std::nullopt, nullptr, out.data()),
               IndexError);
}

TEST(ComposeGreyTest, OwnBoundsOverValidPixels) {
  // The masked 100 and the non-finite values take no part in the bounds.
  const std::vector<float> vals{2.0f, 4.0f, NAN, 100.0f, INFINITY, 3.0f};
  const bool nodata[] = {false, false, false, true, false, false};
  std::vector<uint8_t> out(6);
  compose_grey_into(vals.data(), 2, 3, 1, nodata, out.data());
  // The bounds are 2 and 4, so 4 maps to 2 / 2.000001, just under one, and truncates to 254 rather
  // than 255; 3 maps to 127.
  const float div = static_cast<float>(4.0 - 2.0 + 1e-6);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, byte_ref(2.0f / div), 0, 0, 255, byte_ref(1.0f / div)}));
  // Nothing valid: bounds 0 and 1.
  const std::vector<float> none{NAN, 0.5f};
  const bool all[] = {false, true};
  compose_grey_into(none.data(), 1, 2, 1, all, out.data());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

// Band 0 is red and band 1 near infrared. Infinite inputs also end as NaN, through inf - inf or
// inf / inf, and NaN never equals itself, hence the separate branch. A frame with a single band
// must be refused.
TEST(RenderNdviTest, Float32FormulaAndNodata) {
  const int64_t h = 9, w = 11, c = 3;
  const auto vals = random_frame(h * w * c, 2);
  std::vector<char> nodata(h * w, 0);
  nodata[4] = 1;
  std::vector<float> out(h * w);
  ndvi_into(vals.data(), h, w, c, reinterpret_cast<const bool*>(nodata.data()), out.data());
  for (int64_t p = 0; p < h * w; ++p) {
    const float red = vals[p * c], nir = vals[p * c + 1];
    const float want = nodata[p] ? NAN : (nir - red) / (nir + red + 1e-8f);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(out[p])) << p;
    } else {
      EXPECT_EQ(out[p], want) << p;
    }
  }
  EXPECT_THROW(ndvi_into(vals.data(), h, w, 1, nullptr, out.data()), ValueError);
}

TEST(ColorIndexTest, BinEdges) {
  EXPECT_EQ(color_index(0.0f, 256), 0);
  EXPECT_EQ(color_index(1.0f, 256), 255);
  EXPECT_EQ(color_index(1.0f / 256.0f, 256), 1);
  EXPECT_EQ(color_index(std::nextafter(1.0f / 256.0f, 0.0f), 256), 0);
  EXPECT_EQ(color_index(0.5f, 256), 128);
  EXPECT_EQ(color_index(-0.001f, 256), 0);
  EXPECT_EQ(color_index(NAN, 256), -1);
}

TEST(ColormapTest, ClipNormaliseLookUpAgainstScalarLoop) {
  std::vector<uint8_t> lut(256 * 3);
  for (int i = 0; i < 256; ++i) {
    lut[i * 3] = static_cast<uint8_t>(i);
    lut[i * 3 + 1] = static_cast<uint8_t>(255 - i);
    // This channel runs from 1 to 128 and is never 0, so no table entry can be mistaken for the
    // black of a NaN pixel.
    lut[i * 3 + 2] = static_cast<uint8_t>(i / 2 + 1);
  }
  const ColorTable table{lut};
  const int64_t h = 31, w = 29;
  auto arr = random_frame(h * w, 4);
  // Moves the ordinary values to about -1.8 to 1.4, past both limits of the -1 to 1 range given
  // below.
  for (auto& x : arr) x = x * 2.0f - 1.2f;
  const int64_t stride = w * 3 + 6;  // rows land inside a wider picture
  std::vector<uint8_t> out(h * stride, 9);
  colormap_into(arr.data(), h, w, table, -1.0, 1.0, out.data(), stride);
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t col = 0; col < w; ++col) {
      const float v = arr[r * w + col];
      const uint8_t* o = &out[r * stride + col * 3];
      if (std::isnan(v)) {
        EXPECT_EQ(o[0] | o[1] | o[2], 0);
        continue;
      }
      const float x = (std::min(std::max(v, -1.0f), 1.0f) + 1.0f) / 2.0f;
      const int64_t i = color_index(x, 256);
      EXPECT_EQ(o[0], lut[i * 3]);
      EXPECT_EQ(o[1], lut[i * 3 + 1]);
      EXPECT_EQ(o[2], lut[i * 3 + 2]);
    }
    EXPECT_EQ(out[r * stride + w * 3], 9);  // the rest of the row is untouched
  }
  EXPECT_THROW(colormap_into(arr.data(), h, w, table, 1.0, -1.0, out.data(), stride), ValueError);
}

}  // namespace
}  // namespace zema::render
