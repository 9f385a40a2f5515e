#include "zema/analysis/vegetation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "testing/simd_targets.h"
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

// Planes with every kind of value the indices meet: ordinary reflectances, zeros in every
// band at once, negatives, NaN and both infinities. Sizes leave a tail past every vector
// width; the large one is split over threads.
template <class T>
std::vector<T> plane(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.3, 1.2);
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (i % 97) {
      case 0: v[i] = T(0); break;
      case 13: v[i] = std::numeric_limits<T>::quiet_NaN(); break;
      case 29: v[i] = std::numeric_limits<T>::infinity(); break;
      case 41: v[i] = -std::numeric_limits<T>::infinity(); break;
      default: v[i] = static_cast<T>(u(rng));
    }
  }
  return v;
}

template <class T>
bool same_bits(T a, T b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
void expect_same(const std::vector<T>& want, const std::vector<T>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(same_bits(want[i], got[i])) << i << ": " << want[i] << " vs " << got[i];
  }
}

// Every index on every instruction set against the plain loop, with full planes and with a
// scalar standing for one band.
template <class T>
void check_kernels_against_the_loop(size_t n) {
  const std::vector<T> a = plane<T>(n, 1), b = plane<T>(n, 2), c = plane<T>(n, 3);
  const std::vector<T> one{static_cast<T>(0.25)};
  const EviCoefficients k;
  std::vector<T> want(n), got(n);
  testutil::on_every_target([&] {
    normalised_difference_scalar(b, a, want);
    compute_ndvi(a, b, got);
    expect_same(want, got);
    normalised_difference_scalar(a, b, want);
    compute_ndwi(a, b, got);
    expect_same(want, got);
    compute_ndmi(a, b, got);
    expect_same(want, got);
    normalised_difference_scalar(one, b, want);
    compute_ndmi(one, b, got);
    expect_same(want, got);
    evi_scalar(a, b, c, k, want);
    compute_evi(a, b, c, k, got);
    expect_same(want, got);
    evi_scalar(a, one, c, k, want);
    compute_evi(a, one, c, k, got);
    expect_same(want, got);
    // Scalar blue and red with their terms folded in double, as numpy folds them.
    const EviFolded f{.num = std::nullopt, .c1_red = 6.0 * 0.25, .nir_c1_red = std::nullopt,
                      .c2_blue = 7.5 * 0.25};
    evi_scalar(one, one, c, k, want, f);
    compute_evi(one, one, c, k, got, f);
    expect_same(want, got);
  });
}

class IndexKernels : public testing::TestWithParam<size_t> {};  // plane size

TEST_P(IndexKernels, FloatMatchesThePlainLoopOnEveryTarget) {
  check_kernels_against_the_loop<float>(GetParam());
}
TEST_P(IndexKernels, DoubleMatchesThePlainLoopOnEveryTarget) {
  check_kernels_against_the_loop<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexKernels, testing::Values(1, 7, 37, 1000, 200003));

TEST(Vegetation, FoldedTermsStandForTheOnesTheyReplace) {
  // numpy rounds 7.5 * 0.13 in double before it meets a float32 array, which is not
  // 7.5f * 0.13f, and the quotient shows it in its last bit.
  const std::vector<float> blue{0.13f}, red{0.1f}, nir{0.4f};
  float plain = 0.0f, folded = 0.0f;
  compute_evi(blue, red, nir, EviCoefficients{}, std::span<float>(&plain, 1));
  compute_evi(blue, red, nir, EviCoefficients{}, std::span<float>(&folded, 1),
              EviFolded{.c2_blue = 7.5 * 0.13});
  volatile float c1r = 6.0f * 0.1f, num = 2.5f * (0.4f - 0.1f), c2b = static_cast<float>(7.5 * 0.13);
  volatile float den = (((0.4f + c1r) - c2b) + 1.0f) + static_cast<float>(1e-8);
  EXPECT_EQ(folded, num / den);
  EXPECT_NE(plain, folded);
  const EviFolded all{.num = 0.75, .c1_red = 0.6, .nir_c1_red = 1.0, .c2_blue = 0.375};
  compute_evi(blue, red, nir, EviCoefficients{}, std::span<float>(&folded, 1), all);
  EXPECT_EQ(folded, 0.75f / (((1.0f - 0.375f) + 1.0f) + static_cast<float>(1e-8)));
}

TEST(Vegetation, ThePlainLoopRoundsEachOperationOnItsOwn) {
  // Products and sums rounded one by one, as numpy evaluates the expression.
  const std::vector<float> blue{0.05f}, red{0.1f}, nir{0.4f};
  float out = 0.0f;
  evi_scalar(blue, red, nir, EviCoefficients{}, std::span<float>(&out, 1));
  volatile float c1r = 6.0f * 0.1f, c2b = 7.5f * 0.05f, num = 2.5f * (0.4f - 0.1f);
  volatile float den = (((0.4f + c1r) - c2b) + 1.0f) + static_cast<float>(1e-8);
  EXPECT_EQ(out, num / den);
}

TEST(Vegetation, RefusesABandOfAnotherSize) {
  const std::vector<float> red(2), nir(3);
  std::vector<float> out(3);
  EXPECT_EQ(testutil::message_of<ValueError>([&] { compute_ndvi(red, nir, out); }),
            "red holds 2 values where 3 (or one for the whole plane) were expected");
}

}  // namespace
}  // namespace zema::analysis
