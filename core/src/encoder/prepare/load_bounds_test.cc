/*
 * Probes the load checks at and just past their limits, expecting either no exception or a
 * ValueError. Shapes run as a parameterized table; value ranges and block sizes use short loops.
 */
#include "zema/encoder/prepare/load_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zema/base/error.h"

namespace zema::encoder {
namespace {

// Fields follow the argument order of check_cube_shape: frames, rows, columns, bands.
struct ShapeCase {
  int64_t t, h, w, c;
  bool ok;
};

class CubeShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CubeShapeTest, ExtentsBandsAndTotal) {
  const ShapeCase& s = GetParam();
  if (s.ok) {
    EXPECT_NO_THROW(check_cube_shape(s.t, s.h, s.w, s.c));
  } else {
    EXPECT_THROW(check_cube_shape(s.t, s.h, s.w, s.c), ValueError);
  }
}

constexpr int64_t kE = kMaxCubeExtent;
// The last two cases bracket the total limit: 2^48 pixels pass with one band, but two bands make
// 2^49 values and are refused although each extent is in range.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CubeShapeTest,
    ::testing::Values(ShapeCase{1, 1, 1, 1, true}, ShapeCase{365, 2048, 2048, 4, true},
                      ShapeCase{kE, 1, 1, kMaxCubeBands, true}, ShapeCase{0, 5, 5, 1, false},
                      ShapeCase{2, -1, 5, 1, false}, ShapeCase{2, 5, kE + 1, 1, false},
                      ShapeCase{2, 5, 5, 0, false}, ShapeCase{2, 5, 5, kMaxCubeBands + 1, false},
                      // Every extent in range, but 2^60 pixels: the product must be refused
                      // without overflowing.
                      ShapeCase{kE, kE, kE, kMaxCubeBands, false},
                      ShapeCase{1 << 16, 1 << 16, 1 << 16, 1, true},
                      ShapeCase{1 << 16, 1 << 16, 1 << 16, 2, false}));

TEST(ValueRangeTest, FiniteAndIncreasing) {
  EXPECT_NO_THROW(check_value_range(0.0, 10000.0));
  EXPECT_NO_THROW(check_value_range(-1.5, -1.25));
  const double inf = std::numeric_limits<double>::infinity();
  // Covers equal ends, reversed ends, NaN, and an infinity at either end.
  for (auto [lo, hi] :
       {std::pair{1.0, 1.0}, {2.0, 1.0}, {std::nan(""), 1.0}, {0.0, inf}, {-inf, 0.0}}) {
    EXPECT_THROW(check_value_range(lo, hi), ValueError) << lo << " " << hi;
  }
}

TEST(BlockSizeTest, EdgesOneToSixteen) {
  EXPECT_NO_THROW(check_block_size(1, 1));
  // The upper limit is inclusive, and blocks need not be square.
  EXPECT_NO_THROW(check_block_size(16, 3));
  // Each pair has exactly one bad edge, so neither the row check nor the column check can hide a
  // gap in the other.
  for (auto [r, c] : {std::pair<int64_t, int64_t>{0, 1}, {1, 17}, {-2, 2}, {1, 0}}) {
    EXPECT_THROW(check_block_size(r, c), ValueError) << r << " " << c;
  }
}

}  // namespace
}  // namespace zema::encoder
