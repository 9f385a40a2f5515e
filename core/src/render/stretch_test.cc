/*
 * Pins the numeric behaviour of the stretch helpers: bounds per mode, linear percentiles, and how
 * samples are drawn from pixels. Percentiles are compared for exact equality with a plain
 * reference that sorts the sample, so rounding counts as well as the value. The sampling tests
 * cover which pixels are dropped, and a last group repeats the checks in double precision.
 */
#include "zema/render/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {
namespace {

std::vector<float> one_to_hundred() {
  std::vector<float> v(100);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

struct BoundsCase {
  const char* mode;
  std::optional<double> pct;
  double lo, hi;
};

class StretchBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

// For 1 to 100 the percentile q sits at position 99 * q / 100, so 2% gives 1 + 1.98 = 2.98 and 98%
// gives 1 + 97.02 = 98.02. The shuffle has a fixed seed and shows that the bounds do not depend on
// input order.
TEST_P(StretchBoundsTest, OneToHundred) {
  const auto& c = GetParam();
  auto v = one_to_hundred();
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  const auto [lo, hi] = stretch_bounds(v, c.mode, c.pct);
  EXPECT_NEAR(lo, c.lo, 1e-9);
  EXPECT_NEAR(hi, c.hi, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Modes, StretchBoundsTest,
                         ::testing::Values(BoundsCase{"Linear", 0.0, 1.0, 100.0},
                                           BoundsCase{"Linear 1%", 1.0, 1.99, 99.01},
                                           BoundsCase{"Linear 2%", 2.0, 2.98, 98.02},
                                           BoundsCase{"Linear 5%", 5.0, 5.95, 95.05},
                                           BoundsCase{"Optimized Linear", std::nullopt, 1.0, 100.0},
                                           BoundsCase{"anything else", std::nullopt, 2.98, 98.02}));

// The textbook definition, over a fully sorted copy.
double reference_percentile(std::vector<float> v, double q) {
  std::sort(v.begin(), v.end());
  const double virt = static_cast<double>(v.size() - 1) * (q / 100.0);
  const auto i = static_cast<size_t>(std::floor(virt));
  // At q = 100, or with a single sample, there is no upper neighbour to interpolate towards.
  if (i + 1 >= v.size()) return v.back();
  const double t = virt - static_cast<double>(i);
  // The difference is taken in float and widened afterwards; taking it in double could change the
  // last bits and break the exact comparison.
  const float d = v[i + 1] - v[i];
  // Interpolates from the nearer neighbour, so the rounding differs between the two halves of the
  // interval.
  return t >= 0.5 ? v[i + 1] - static_cast<double>(d) * (1.0 - t)
                  : v[i] + static_cast<double>(d) * t;
}

TEST(PercentileTest, MatchesSortedReferenceOnRandomSamples) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.2f, 3.0f);
  for (size_t n : {1u, 2u, 3u, 17u, 1000u, 4099u}) {
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    v[0] = v[n / 2];  // ties
    for (double q : {0.0, 1.0, 2.0, 2.5, 5.0, 50.0, 95.0, 98.0, 99.0, 100.0}) {
      EXPECT_EQ(percentile_linear(v, q), reference_percentile(v, q)) << n << " " << q;
    }
  }
}

TEST(PercentileTest, NanSampleAndEmptySample) {
  const std::vector<float> v{1.0f, NAN, 3.0f};
  EXPECT_TRUE(std::isnan(percentile_linear(v, 50.0)));
  EXPECT_THROW(percentile_linear(std::vector<float>{}, 2.0), ValueError);
}

TEST(StretchSampleTest, DropsNonFiniteAndAllZeroPixels) {
  const float inf = INFINITY;
  const std::vector<float> px{0, 0, 0, 0, 5, 0, NAN, 1, 1, 1, inf, 1, -0.0f, 0, 0, 2, 3, 4};
  // Of the six 3-value pixels, (0, 5, 0) stays because one value is nonzero, while (-0, 0, 0) goes
  // because negative zero equals zero.
  const auto s = stretch_sample(px, 3);
  EXPECT_EQ(s, (std::vector<float>{0, 5, 0, 2, 3, 4}));
  EXPECT_TRUE(stretch_sample(std::vector<float>{}, 3).empty());
}

TEST(StretchSampleTest, StridedPixelsEveryTenthWithMask) {
  const int64_t h = 25, w = 12, c = 4;
  std::vector<float> vals(h * w * c);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i);
  // Bytes rather than vector<bool>, whose packed bits offer no pointer to contiguous flags.
  std::vector<char> mask(h * w, 0);
  mask[10 * w + 10] = 1;
  // A repeated band in descending order shows that bands are copied as asked, neither sorted nor
  // merged.
  const std::vector<int64_t> bands{3, 3, 2};
  const auto got =
      strided_pixels(vals.data(), h, w, c, bands, reinterpret_cast<bool*>(mask.data()), 10);
  std::vector<float> want;
  for (int64_t r = 0; r < h; r += 10) {
    for (int64_t col = 0; col < w; col += 10) {
      if (mask[r * w + col]) continue;
      for (int64_t b : bands) want.push_back(vals[(r * w + col) * c + b]);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 5u * 3u);  // 3 x 2 positions, one masked
}

TEST(StretchDoubleTest, Float64SamplesKeepTheirPrecision) {
  const std::vector<double> v{0.3, 0.1, 0.2};
  const auto [lo, hi] = stretch_bounds(v, "Linear", 0.0);
  EXPECT_EQ(lo, 0.1);
  EXPECT_EQ(hi, 0.3);
  // numpy: percentile([0.1, 0.2, 0.3], 25) is 0.15000000000000002 in float64.
  EXPECT_EQ(percentile_linear(v, 25.0), 0.1 + (0.2 - 0.1) * 0.5);
  const std::vector<double> px{0.0, 0.0, 0.1, std::nan(""), 0.25, 0.5};
  // In pairs, (0, 0) is all zero and (0.1, NaN) is not finite, which leaves only the last pair.
  EXPECT_EQ(stretch_sample(px, 2), (std::vector<double>{0.25, 0.5}));
}

}  // namespace
}  // namespace zema::render
