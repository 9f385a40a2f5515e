/*
 * Checks the sampling grid, the nearest-pixel resampling and the canvas placement against tables
 * of literal results. The grid and canvas tests are parameterised, so a new case is one more row
 * in the table below each test.
 */
#include "zema/render/frame_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zema::render {
namespace {

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The crop is x0, y0, x1, y1 with exclusive ends.
struct GridCase {
  const char* name;
  int64_t w, h;
  std::optional<std::array<int64_t, 4>> crop;
  int64_t cols, rows, first_row, last_row, first_col, last_col;
};

class RenderGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(RenderGridTest, WindowAndGrid) {
  const auto& c = GetParam();
  const RenderGrid g = render_grid(c.w, c.h, c.crop, 1600);
  EXPECT_EQ(g.cols, c.cols);
  EXPECT_EQ(g.rows, c.rows);
  // Sizes are asserted, not just expected, because front and back on an empty list are undefined.
  ASSERT_EQ(g.row_idx.size(), static_cast<size_t>(c.rows));
  ASSERT_EQ(g.col_idx.size(), static_cast<size_t>(c.cols));
  EXPECT_EQ(g.row_idx.front(), c.first_row);
  EXPECT_EQ(g.row_idx.back(), c.last_row);
  EXPECT_EQ(g.col_idx.front(), c.first_col);
  EXPECT_EQ(g.col_idx.back(), c.last_col);
  EXPECT_TRUE(std::is_sorted(g.row_idx.begin(), g.row_idx.end()));
  // No two neighbouring columns may be equal: a grid no wider than its window never takes a column
  // twice.
  EXPECT_EQ(std::adjacent_find(g.col_idx.begin(), g.col_idx.end()), g.col_idx.end());
}

// In Wide3000x1000 only the columns reach the cap of 1600. The one-pixel crop leaves just row 20
// and column 10, so first and last agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderGridTest,
    ::testing::Values(GridCase{"Full1000x700", 1000, 700, std::nullopt, 1000, 700, 0, 699, 0, 999},
                      GridCase{"Full3200", 3200, 3200, std::nullopt, 1600, 1600, 0, 3199, 0, 3199},
                      GridCase{"Wide3000x1000", 3000, 1000, std::nullopt, 1600, 1000, 0, 999, 0,
                               2999},
                      GridCase{"OnePixelCrop", 500, 500, std::array<int64_t, 4>{10, 20, 11, 21}, 1,
                               1, 20, 20, 10, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderGridTest, EveryRowOnceWhenUncapped) {
  const RenderGrid g = render_grid(1000, 700, std::nullopt, 1600);
  for (int64_t i = 0; i < 700; ++i) ASSERT_EQ(g.row_idx[i], i);
}

TEST(ResampleNearestTest, WholeImageOntoGrid) {
  const int64_t h = 3, w = 4;
  std::vector<float> src(h * w);
  // Each pixel holds its own index, row * 4 + column, so the output tells which pixel was picked.
  for (int64_t i = 0; i < h * w; ++i) src[i] = static_cast<float>(i);
  std::vector<float> out(5 * 2);
  resample_nearest_into(src.data(), h, w, 1, 5, 2, out.data());
  // rows linspace(0, 2, 5) = 0, .5, 1, 1.5, 2 -> 0, 0, 1, 2, 2; columns 0 and 3.
  EXPECT_EQ(out, (std::vector<float>{0, 3, 0, 3, 4, 7, 8, 11, 8, 11}));
}

// Canvas size, image size, then the expected scale, picture size and offset.
struct FitCase {
  int64_t cw, ch, iw, ih;
  double scale;
  int64_t w, h, x, y;
};

class CanvasFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(CanvasFitTest, ScaleSizeOffsets) {
  const auto& c = GetParam();
  const CanvasFit f = fit_to_canvas(c.cw, c.ch, c.iw, c.ih);
  EXPECT_DOUBLE_EQ(f.scale, c.scale);
  EXPECT_EQ(f.width, c.w);
  EXPECT_EQ(f.height, c.h);
  EXPECT_EQ(f.x, c.x);
  EXPECT_EQ(f.y, c.y);
}

// In the first case the scale is min(800/1600, 600/1600) = 0.375, which gives 600 x 600 and an x
// offset of (800 - 600) / 2 = 100. An odd spare pixel is rounded down, as with the 801 canvas.
INSTANTIATE_TEST_SUITE_P(Cases, CanvasFitTest,
                         ::testing::Values(FitCase{800, 600, 1600, 1600, 0.375, 600, 600, 100, 0},
                                           FitCase{1000, 500, 200, 100, 5.0, 1000, 500, 0, 0},
                                           FitCase{801, 600, 800, 600, 1.0, 800, 600, 0, 0},
                                           FitCase{1, 1, 1600, 1600, 0.375, 600, 600, 100, 0},
                                           FitCase{10, 9, 10, 10, 1.0, 10, 10, 0, 295},
                                           // The shorter side would be 0.5 pixel: kept at one.
                                           FitCase{800, 600, 1600, 1, 0.5, 800, 1, 0, 299}));

}  // namespace
}  // namespace zema::render
