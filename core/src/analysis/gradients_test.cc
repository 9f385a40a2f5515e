/*
 * Holds the vectorised, threaded gradients to the results of the plain scalar loops, bit for bit
 * apart from NaNs. Pseudo-random data of several shapes goes through the scalar function once,
 * then through the dispatched one inside testutil::on_every_target, and the two outputs are
 * compared. Small hand-worked inputs then pin the actual values, which agreement between two
 * implementations could not do, and the last test covers refused input.
 */
#include "zema/analysis/gradients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "testing/simd_targets.h"
#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::analysis {
namespace {

// Values over forty decades, so the order of the double sums shows in the last bits, with
// NaN and infinities sprinkled in.
template <class T>
std::vector<T> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_int_distribution<int> decade(-20, 20);
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    // About one value in 211 becomes NaN and as many become negative infinity; the rest are
    // finite.
    const unsigned r = rng() % 211;
    if (r == 0) {
      v[i] = std::numeric_limits<T>::quiet_NaN();
    } else if (r == 1) {
      v[i] = -std::numeric_limits<T>::infinity();
    } else {
      // Powers of ten up to 20 either way stay well inside float's range, so the same recipe
      // serves both types.
      v[i] = static_cast<T>(g(rng) * std::pow(10.0, decade(rng)));
    }
  }
  return v;
}

template <class T>
void expect_same(const std::vector<T>& want, const std::vector<T>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Two NaNs match whatever their sign or payload bits. Everything else is compared by bytes, so
    // -0.0 against +0.0 fails although == would accept it.
    const bool same = (std::isnan(want[i]) && std::isnan(got[i])) ||
                      std::memcmp(&want[i], &got[i], sizeof(T)) == 0;
    ASSERT_TRUE(same) << i << ": " << want[i] << " vs " << got[i];
  }
}

using ImageShape = std::tuple<int64_t, int64_t, int64_t>;  // height, width, channels

class SobelKernels : public testing::TestWithParam<ImageShape> {
 protected:
  template <class T>
  void check() {
    const auto [h, w, c] = GetParam();
    const size_t n = static_cast<size_t>(h * w * c);
    const std::vector<T> image = values<T>(n, static_cast<unsigned>(n));
    std::vector<T> wx(n), wy(n), gx(n), gy(n);
    sobel_gradients_scalar(image, h, w, c, wx, wy);
    testutil::on_every_target([&] {
      sobel_gradients(image, h, w, c, gx, gy);
      expect_same(wx, gx);
      expect_same(wy, gy);
    });
  }
};

TEST_P(SobelKernels, FloatMatchesThePlainLoopOnEveryTarget) { check<float>(); }
TEST_P(SobelKernels, DoubleMatchesThePlainLoopOnEveryTarget) { check<double>(); }

// Heights or widths of 1 and 2 leave no interior in that direction. In 9 x 37 the 35 interior
// elements of a row do not fill whole vectors of 2, 4 or 8 lanes, so the scalar tail runs as well.
// For 300 x 301 the grain is 54 rows, which is why it is split.
INSTANTIATE_TEST_SUITE_P(Shapes, SobelKernels,
                         testing::Values(ImageShape{1, 1, 1}, ImageShape{1, 5, 1},
                                         ImageShape{6, 1, 2}, ImageShape{2, 2, 1},
                                         ImageShape{9, 37, 1}, ImageShape{5, 19, 3},
                                         ImageShape{300, 301, 1}));  // split over threads

class TemporalKernels : public testing::TestWithParam<std::pair<int64_t, int64_t>> {
 protected:
  template <class T>
  void check() {
    const auto [frames, slice] = GetParam();
    const size_t n = static_cast<size_t>(frames * slice);
    const std::vector<T> data = values<T>(n, static_cast<unsigned>(n) + 1);
    std::vector<T> want(n), got(n);
    temporal_gradient_scalar(data, frames, slice, want);
    testutil::on_every_target([&] {
      temporal_gradient(data, frames, slice, got);
      expect_same(want, got);
    });
  }
};

TEST_P(TemporalKernels, FloatMatchesThePlainLoopOnEveryTarget) { check<float>(); }
TEST_P(TemporalKernels, DoubleMatchesThePlainLoopOnEveryTarget) { check<double>(); }

// Two frames exercise only the one-sided ends. The 1000 x 1 series stays in a single call, being
// under the 16384-value grain, while 40 x 20011 gets a grain of one frame and goes to
// parallel_for.
INSTANTIATE_TEST_SUITE_P(Shapes, TemporalKernels,
                         testing::Values(std::pair<int64_t, int64_t>{2, 1},
                                         std::pair<int64_t, int64_t>{3, 37},
                                         std::pair<int64_t, int64_t>{1000, 1},
                                         std::pair<int64_t, int64_t>{40, 20011}));

TEST(Gradients, KnownSeriesAndImages) {
  std::vector<double> series{1.0, 3.0, 7.0}, out(3);
  temporal_gradient(series, 3, 1, out);
  EXPECT_EQ(out, (std::vector<double>{2.0, 3.0, 4.0}));

  // Two frames of two pixels: both ends are the one difference.
  std::vector<float> pair{5.0f, 1.0f, 5.0f, 4.0f}, pout(4);
  temporal_gradient(pair, 2, 2, pout);
  EXPECT_EQ(pout, (std::vector<float>{0.0f, 3.0f, 0.0f, 3.0f}));

  // One row: the replicated edge rows make gy zero and weigh the row four times in gx.
  std::vector<double> row{0.0, 1.0, 2.0}, gx(3), gy(3);
  // The kernel's row weights 1, 2, 1 add up to 4, so gx is 4 * (right - left): 4 * (1 - 0), 4 * (2
  // - 0) and, with the last column replicated, 4 * (2 - 1).
  sobel_gradients(row, 1, 3, 1, gx, gy);
  EXPECT_EQ(gx, (std::vector<double>{4.0, 8.0, 4.0}));
  EXPECT_EQ(gy, (std::vector<double>{0.0, 0.0, 0.0}));

  // A NaN under a zero weight still spoils the sum, as numpy's product array does.
  std::vector<double> img(9, 1.0), ix(9), iy(9);
  // The centre has weight 0 in both kernels when pixel 4 is computed. For pixel 1 it lies directly
  // below, with weight 0 in gx and 2 in gy.
  img[4] = std::numeric_limits<double>::quiet_NaN();
  sobel_gradients(img, 3, 3, 1, ix, iy);
  EXPECT_TRUE(std::isnan(ix[4]) && std::isnan(iy[4]));
  EXPECT_TRUE(std::isnan(ix[1]) && std::isnan(iy[1]));
}

TEST(Gradients, RefusesSeriesAndImagesTheyCannotTake) {
  std::vector<double> one{5.0}, out(1);
  EXPECT_EQ(testutil::message_of<IndexError>([&] { temporal_gradient(one, 1, 1, out); }),
            "index 1 is out of bounds for axis 0 with size 1; a gradient along time needs at "
            "least two frames on the first axis");
  // One channel is passed, not 0, so the early return for images without channels does not apply
  // and the empty axis is reported.
  std::vector<float> none, gx, gy;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { sobel_gradients(none, 0, 4, 1, gx, gy); }),
            "can't extend empty axis 0 using modes other than 'constant' or 'empty'; the image "
            "has 0 x 4 pixels and needs at least one of each");
  // The image fits 2 x 3 x 1; only the outputs are one value short.
  std::vector<float> img(6), short_out(5);
  EXPECT_THROW(sobel_gradients(img, 2, 3, 1, short_out, short_out), ValueError);
}

}  // namespace
}  // namespace zema::analysis
