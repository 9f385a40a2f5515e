/*
 * Checks the overview's stride, sample positions and scaled transform over a table of image sizes,
 * then the refusals and the transform's special cases. Each table row runs overview_grid first and
 * feeds its counts to overview_transform, as the scale depends on them.
 */
#include "zema/render/overview.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "zema/base/error.h"

namespace zema::render {
namespace {

// scale_a is the expected factor for the width and scale_e the one for the height.
struct StrideCase {
  int64_t h, w, max_dim;
  int64_t stride, oh, ow;
  std::vector<int64_t> first_rows, last_rows;
  double scale_a, scale_e;
};

class OverviewSizes : public testing::TestWithParam<StrideCase> {};

TEST_P(OverviewSizes, StrideCountsSamplesAndScale) {
  const StrideCase& c = GetParam();
  const OverviewGrid g = overview_grid(c.h, c.w, c.max_dim);
  EXPECT_EQ(g.stride, c.stride);
  EXPECT_EQ(g.oh, c.oh);
  EXPECT_EQ(g.ow, c.ow);
  // The sizes must hold before the head and tail of the lists are sliced by iterator below.
  ASSERT_EQ(g.rows.size(), static_cast<size_t>(c.oh));
  ASSERT_EQ(g.cols.size(), static_cast<size_t>(c.ow));
  EXPECT_EQ(std::vector<int64_t>(g.rows.begin(), g.rows.begin() + c.first_rows.size()),
            c.first_rows);
  EXPECT_EQ(std::vector<int64_t>(g.rows.end() - c.last_rows.size(), g.rows.end()), c.last_rows);
  // Both ends of both axes are always sampled.
  EXPECT_EQ(g.cols.front(), 0);
  EXPECT_EQ(g.cols.back(), c.w - 1);

  // Only elements 0 and 4 scale; the offsets 500 and 900 must come back unchanged.
  const std::array<double, 6> full = {10.0, 0.0, 500.0, 0.0, -20.0, 900.0};
  const std::array<double, 6> t = overview_transform(full, c.h, c.w, g.oh, g.ow);
  EXPECT_DOUBLE_EQ(t[0], 10.0 * c.scale_a);
  EXPECT_DOUBLE_EQ(t[4], -20.0 * c.scale_e);
  EXPECT_EQ(t[2], 500.0);
  EXPECT_EQ(t[5], 900.0);
}

// For 3 x 10000 the width sets the stride, ceil(10000 / 2048) = 5, which leaves (3 + 4) / 5 = 1
// row. That row is 0, and it stands for all 3 source rows, hence the height factor of 3.
INSTANTIATE_TEST_SUITE_P(
    Table, OverviewSizes,
    testing::Values(
        StrideCase{2048, 2048, 2048, 1, 2048, 2048, {0, 1, 2}, {2046, 2047}, 1, 1},
        // One pixel over halves the overview.
        StrideCase{
            2049, 2049, 2048, 2, 1025, 1025, {0, 2, 4}, {2046, 2048}, 2049.0 / 1025, 2049.0 / 1025},
        StrideCase{10000, 8000, 2048, 5, 2000, 1600, {0, 5, 10}, {9994, 9999}, 5, 5},
        // Samples are evenly spaced, not multiples of the stride.
        StrideCase{11, 11, 4, 3, 4, 4, {0, 3, 7, 10}, {7, 10}, 2.75, 2.75},
        StrideCase{6, 6, 3, 2, 3, 3, {0, 2, 5}, {2, 5}, 2, 2},  // 2.5 to 2
        StrideCase{3, 10000, 2048, 5, 1, 2000, {0}, {0}, 5, 3},
        StrideCase{1, 1, 2048, 1, 1, 1, {0}, {0}, 1, 1}));

TEST(OverviewGrid, RefusesAMaxDimBelowOne) {
  for (int64_t max_dim : {0, -1}) {
    EXPECT_EQ(testutil::message_of<ValueError>([&] { overview_grid(10, 10, max_dim); }),
              "max_dim must be positive");
  }
}

TEST(OverviewTransform, IdentityWithoutOneAndRotationUnscaled) {
  EXPECT_EQ(overview_transform(std::nullopt, 10000, 8000, 2000, 1600),
            (std::array<double, 6>{1, 0, 0, 0, 1, 0}));
  // The widths 12 to 3 give a factor of 4 and the heights 11 to 4 give 2.75, while the terms 0.5
  // and -0.25 stay as they are.
  const std::array<double, 6> rotated = {8.0, 0.5, 100.0, -0.25, -6.0, 700.0};
  EXPECT_EQ(overview_transform(rotated, 11, 12, 4, 3),
            (std::array<double, 6>{8.0 * 4.0, 0.5, 100.0, -0.25, -6.0 * 2.75, 700.0}));
}

}  // namespace
}  // namespace zema::render
