/*
 * Checks the central-difference and magnitude routines on small frames whose answers can be worked
 * out by hand. A synthetic ramp goes through frame_dx_into and frame_dy_into for a list of shapes,
 * including some with no inner pixel and some with no values at all, and the output is compared
 * exactly. Separate cases cover how NaN spreads, the magnitude formula, and the messages thrown
 * when buffer sizes disagree.
 */
#include "zema/analysis/frame_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::analysis {
namespace {

// A frame rising 2.0 per column in every band, 3 r^2 down the rows and offset per band, so
// that the central differences are exact: dx = 2 and dy = 6 r away from the borders.
std::vector<float> ramp(FrameShape s) {
  std::vector<float> f(static_cast<size_t>(s.size()));
  for (int64_t r = 0; r < s.h; ++r) {
    for (int64_t col = 0; col < s.w; ++col) {
      for (int64_t b = 0; b < s.c; ++b) {
        // Bands of a pixel are adjacent. At r = 2 the rows above and below differ by 27 - 3 = 24,
        // and half of that is 12 = 6 r; the 10 * b term cancels only if both neighbours come from
        // the same band.
        f[(r * s.w + col) * s.c + b] = static_cast<float>(2 * col + 3 * r * r + 10 * b);
      }
    }
  }
  return f;
}

class FrameGradientTest : public testing::TestWithParam<FrameShape> {};

TEST_P(FrameGradientTest, CentralDifferencesWithZeroBorders) {
  const FrameShape s = GetParam();
  const std::vector<float> frame = ramp(s);
  // Filled with -1 so that a border left unwritten fails instead of passing as zero.
  std::vector<float> dx(frame.size(), -1.0f), dy(frame.size(), -1.0f);
  frame_dx_into(frame, s, dx);
  frame_dy_into(frame, s, dy);
  for (int64_t r = 0; r < s.h; ++r) {
    for (int64_t col = 0; col < s.w; ++col) {
      for (int64_t b = 0; b < s.c; ++b) {
        const size_t i = static_cast<size_t>((r * s.w + col) * s.c + b);
        const bool inner_col = col > 0 && col < s.w - 1;
        const bool inner_row = r > 0 && r < s.h - 1;
        EXPECT_EQ(dx[i], inner_col ? 2.0f : 0.0f) << "row " << r << " col " << col;
        EXPECT_EQ(dy[i], inner_row ? 6.0f * static_cast<float>(r) : 0.0f)
            << "row " << r << " col " << col;
      }
    }
  }
}

// Frames under 3 rows or columns have no inner row or column: that derivative is all zeros.
INSTANTIATE_TEST_SUITE_P(Shapes, FrameGradientTest,
                         testing::Values(FrameShape{5, 6, 3}, FrameShape{4, 3, 1},
                                         FrameShape{1, 5, 2}, FrameShape{2, 5, 2},
                                         FrameShape{5, 1, 2}, FrameShape{5, 2, 1},
                                         FrameShape{0, 4, 2}, FrameShape{3, 3, 0}));

TEST(FrameGradient, ANaNNeighbourMakesTheDerivativeNaN) {
  const FrameShape s{3, 3, 1};
  std::vector<float> frame(9, 1.0f);
  frame[1] = std::numeric_limits<float>::quiet_NaN();  // above the one inner pixel
  std::vector<float> dx(9), dy(9);
  frame_dx_into(frame, s, dx);
  frame_dy_into(frame, s, dy);
  // dy[4] is half of frame[7] - frame[1] and meets the NaN; dx[4] uses frame[5] and frame[3] and
  // does not.
  EXPECT_TRUE(std::isnan(dy[4]));
  EXPECT_EQ(dx[4], 0.0f);
  frame[3] = std::numeric_limits<float>::quiet_NaN();
  frame_dx_into(frame, s, dx);
  EXPECT_TRUE(std::isnan(dx[4]));
  EXPECT_EQ(dx[3], 0.0f);  // borders stay 0 whatever the data
}

TEST(FrameGradient, Magnitude) {
  // The 3-4-5 and 5-12-13 triples are exact in float, so plain equality holds.
  const std::vector<float> dx{3.0f, 0.0f, -5.0f}, dy{4.0f, 0.0f, 12.0f};
  std::vector<float> mag(3);
  gradient_magnitude_into(dx, dy, mag);
  EXPECT_EQ(mag, (std::vector<float>{5.0f, 0.0f, 13.0f}));
}

TEST(FrameGradient, RefusesBuffersThatDoNotFitTheShape) {
  const std::vector<float> frame(11);
  std::vector<float> out(12);
  EXPECT_EQ(testutil::message_of<ValueError>([&] {
              frame_dx_into(frame, FrameShape{2, 3, 2}, out);
            }),
            "a frame of shape (2, 3, 2) needs 12 values in and out; got 11 and 12");
  EXPECT_EQ(testutil::message_of<ValueError>([&] { gradient_magnitude_into(frame, out, out); }),
            "dx, dy and the magnitude hold 11, 12 and 12 values; they must be of one size");
}

}  // namespace
}  // namespace zema::analysis
