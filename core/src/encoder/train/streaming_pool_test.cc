#include "zema/encoder/train/streaming_pool.h"

#include <gtest/gtest.h>

#include "zema/base/error.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

namespace zema::encoder {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(StreamingPool, BlockLayoutOrdersPixelsAndPadsWithZero) {
  // Block (2, 2) over 5 x 7 frames of one band: cells (3, 4) of 4 values.
  const FrameBlockShape s{2, 5, 7, 1, 2, 2};
  std::vector<float> frames(2 * 5 * 7);
  std::iota(frames.begin(), frames.end(), 1.0f);
  std::vector<float> out(static_cast<size_t>(s.rows() * s.columns()), -1.0f);
  ASSERT_EQ(s.grid_h(), 3);
  ASSERT_EQ(s.grid_w(), 4);
  block_layout(frames, s, out);
  auto cell = [&](int k, int r, int c) { return &out[((k * 3 + r) * 4 + c) * 4]; };
  auto pixel = [&](int k, int y, int x) { return frames[(k * 5 + y) * 7 + x]; };
  // Cell (k, 2, 3) holds pixel (4, 6) first, then three padding pixels.
  EXPECT_EQ(cell(1, 2, 3)[0], pixel(1, 4, 6));
  EXPECT_EQ(cell(1, 2, 3)[1], 0.0f);
  EXPECT_EQ(cell(1, 2, 3)[2], 0.0f);
  EXPECT_EQ(cell(1, 2, 3)[3], 0.0f);
  // Inside: row in block, then column in block.
  const float* c = cell(0, 1, 2);
  EXPECT_EQ(c[0], pixel(0, 2, 4));
  EXPECT_EQ(c[1], pixel(0, 2, 5));
  EXPECT_EQ(c[2], pixel(0, 3, 4));
  EXPECT_EQ(c[3], pixel(0, 3, 5));
}

TEST(StreamingPool, BandsStayInnermost) {
  // Block (1, 2), two bands: element j * C + b is band b of pixel (r, 2c + j).
  const FrameBlockShape s{1, 1, 3, 2, 1, 2};
  const std::vector<float> frames = {1, 2, 3, 4, 5, 6};
  std::vector<float> out(static_cast<size_t>(s.rows() * s.columns()));
  block_layout(frames, s, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(StreamingPool, LogRenormalisation) {
  // Range (0, 100): the source's encoding of 100 comes back just below 1, 0 stays 0.
  const double vmin = 0.0, vmax = 100.0;
  const float top = static_cast<float>(100.0 / (100.0 + 1e-6));
  std::vector<float> v = {0.0f, top, kNaN};
  relog_in_place(v, vmin, vmax);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_NEAR(v[1], std::log1p(100.0) / (std::log1p(100.0) + 1e-6), 1e-6);
  EXPECT_LT(v[1], 1.0f);
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST(StreamingPool, RowsWithoutAFinitePixelInsideTheRasterAreNotValid) {
  // 3 x 3 frames, block (2, 2): cells (2, 2); the right column and bottom row are padding.
  const FrameBlockShape s{1, 3, 3, 1, 2, 2};
  std::vector<float> frames = {kNaN, kNaN, 7, kNaN, kNaN, kNaN, 5, kNaN, kNaN};
  std::vector<float> rows(static_cast<size_t>(s.rows() * s.columns()));
  block_layout(frames, s, rows);
  std::vector<float> again = rows;
  std::vector<uint32_t> valid;
  valid_pool_rows(rows, s, valid);
  // Cell 0: all NaN; cell 1: pixel 7 plus padding; cell 2: pixel 5 plus padding; cell 3: NaN
  // and padding only (padding is 0.0 and finite, yet never valid).
  EXPECT_EQ(valid, (std::vector<uint32_t>{1, 2}));
  for (float v : rows) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(rows[4], 7.0f);
  EXPECT_EQ(rows[8], 5.0f);

  std::vector<uint64_t> wide;
  valid_pool_rows(again, s, wide);
  EXPECT_EQ(wide, (std::vector<uint64_t>{1, 2}));
}

TEST(StreamingPool, ABandWithoutDataLeavesThePixel) {
  const FrameBlockShape s{1, 1, 2, 2, 1, 1};
  std::vector<float> rows = {1, kNaN, 3, 4};
  std::vector<uint32_t> valid;
  valid_pool_rows(rows, s, valid);
  EXPECT_EQ(valid, (std::vector<uint32_t>{1}));
}

TEST(StreamingPool, ACallersPoolIsBlockedOnlyWhenItHasTheFrameShape) {
  const std::vector<int64_t> frames = {2, 5, 7, 3}, flat = {70, 3};
  EXPECT_FALSE(pool_block_shape(flat, 1, 1));  // one-pixel blocks take any shape as it is
  const std::optional<FrameBlockShape> s = pool_block_shape(frames, 2, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows(), 2 * 3 * 3);
  EXPECT_EQ(s->columns(), 2 * 3 * 3);
  for (const auto& [dims, bh, bw, message] :
       {std::tuple{flat, 2, 2, "a streamed pool must be (frames, height, width, bands), got 2 "
                               "dimension(s)"},
        std::tuple{flat, 0, 1, "a streamed pool must be (frames, height, width, bands), got 2 "
                               "dimension(s)"},
        std::tuple{frames, 0, 2, "block_size must be positive"},
        std::tuple{frames, 2, -1, "block_size must be positive"}}) {
    try {
      pool_block_shape(dims, bh, bw);
      ADD_FAILURE() << message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace zema::encoder
