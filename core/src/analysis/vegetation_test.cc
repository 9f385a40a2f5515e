#include "zema/analysis/vegetation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::analysis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One pixel of a two-band index and the value it must give (NaN: must come out NaN).
struct TwoBandCase {
  double first, second, expected;
};

class NdviTest : public testing::TestWithParam<TwoBandCase> {};

TEST_P(NdviTest, MatchesTheFormulaInBothPrecisions) {
  const auto [red, nir, expected] = GetParam();
  float out32 = 0.0f;
  compute_ndvi(std::vector<float>{static_cast<float>(red)},
               std::vector<float>{static_cast<float>(nir)}, std::span<float>(&out32, 1));
  double out64 = 0.0;
  compute_ndvi(std::vector<double>{red}, std::vector<double>{nir}, std::span<double>(&out64, 1));
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(out32)) << out32;
    EXPECT_TRUE(std::isnan(out64)) << out64;
  } else {
    EXPECT_NEAR(out32, expected, 1e-6);
    EXPECT_NEAR(out64, expected, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, NdviTest,
    testing::Values(TwoBandCase{0.1, 0.5, 0.4 / (0.6 + 1e-8)},   // about 0.6666667
                    TwoBandCase{0.0, 0.0, 0.0},                  // epsilon keeps it finite
                    TwoBandCase{-0.1, 0.2, 0.3 / (0.1 + 1e-8)},  // about 3, not clipped
                    TwoBandCase{kNaN, 0.3, kNaN}, TwoBandCase{0.3, kNaN, kNaN},
                    TwoBandCase{0.0, -1e-8, kNaN},   // denominator exactly 0: -inf
                    TwoBandCase{-1e-8, 0.0, kNaN},   // 0 / 0
                    TwoBandCase{kInf, 0.5, kNaN}));  // inf / inf

TEST(Vegetation, FloatArithmeticRunsInFloat) {
  // 1e-8 is below half an ulp of 0.6f, so the float result is exactly 0.4f / 0.6f.
  const std::vector<float> red{0.1f}, nir{0.5f};
  float out = 0.0f;
  compute_ndvi(red, nir, std::span<float>(&out, 1));
  EXPECT_EQ(out, (0.5f - 0.1f) / ((0.5f + 0.1f) + 1e-8f));
}

TEST(Vegetation, EviUsesItsCoefficientsInOrder) {
  const std::vector<double> blue{0.05, 0.05}, red{0.1, 0.1}, nir{0.4, 0.4};
  std::vector<double> out(2);
  compute_evi(blue, red, nir, EviCoefficients{}, out);
  EXPECT_DOUBLE_EQ(out[0], 2.5 * 0.3 / ((((0.4 + 6.0 * 0.1) - 7.5 * 0.05) + 1.0) + 1e-8));
  EXPECT_NEAR(out[0], 0.4615385, 1e-7);

  const EviCoefficients k{.g = 1.0, .c1 = 0.0, .c2 = 0.0, .l = 0.0};
  compute_evi(blue, red, nir, k, out);  // reduces to (nir - red) / (nir + 1e-8)
  EXPECT_DOUBLE_EQ(out[1], 0.3 / (0.4 + 1e-8));

  // A background term of -1e-8 over dark bands leaves a zero denominator: 0 / 0 is NaN.
  const std::vector<float> dark{0.0f};
  float o = 0.0f;
  compute_evi(dark, dark, dark, EviCoefficients{.l = -1e-8}, std::span<float>(&o, 1));
  EXPECT_TRUE(std::isnan(o)) << o;
}

TEST(Vegetation, WaterAndMoistureIndicesTakeTheirBandsInOrder) {
  const std::vector<double> a{0.6, 0.0}, b{0.2, 0.0};
  std::vector<double> ndwi(2), ndmi(2);
  compute_ndwi(a, b, ndwi);  // (green - nir) / ...
  compute_ndmi(b, a, ndmi);  // (nir - swir) / ...
  EXPECT_DOUBLE_EQ(ndwi[0], 0.4 / (0.8 + 1e-8));
  EXPECT_DOUBLE_EQ(ndmi[0], -0.4 / (0.8 + 1e-8));
  EXPECT_EQ(ndwi[1], 0.0);
  EXPECT_EQ(ndmi[1], 0.0);
}

TEST(Vegetation, ASingleValueStandsForAWholeBand) {
  const std::vector<double> red{0.1}, nir{0.3, 0.5, kNaN};
  std::vector<double> out(3);
  compute_ndvi(red, nir, out);
  EXPECT_DOUBLE_EQ(out[0], 0.2 / (0.4 + 1e-8));
  EXPECT_DOUBLE_EQ(out[1], 0.4 / (0.6 + 1e-8));
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(Vegetation, RefusesABandOfAnotherSize) {
  const std::vector<float> red(2), nir(3);
  std::vector<float> out(3);
  EXPECT_EQ(testutil::message_of<ValueError>([&] { compute_ndvi(red, nir, out); }),
            "red holds 2 values where 3 (or one for the whole plane) were expected");
}

}  // namespace
}  // namespace zema::analysis
