/*
 * Checks that the vector kernels give the same floats as the scalar loops on each target that
 * on_every_target runs. The scalar result is computed once and serves as the expected value for
 * all targets; in the first test it is itself checked against arithmetic written out by hand. Row
 * widths come from the test parameter, and offsets and scales are passed through tiled(), in the
 * repeated form the kernels take.
 */
#include "zema/encoder/measure/error_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "testing/residual_rows.h"
#include "testing/simd_targets.h"
#include "zema/field/residual_kernels.h"

namespace zema::encoder {
namespace {

using testutil::on_every_target;
using testutil::residuals;
using testutil::tiled;

class ErrorKernels : public ::testing::TestWithParam<size_t> {};  // row width

TEST_P(ErrorKernels, ResidualsMatchTheScalarLoopBitForBit) {
  const size_t width = GetParam(), count = 37 * width;  // a tail past every vector width
  const std::vector<float> ref = residuals(count, 1), pred = residuals(count, 2);
  std::vector<float> off(width), sc(width);
  for (size_t j = 0; j < width; ++j) {
    // Offset and scale differ from column to column, so a kernel that loses its tile phase gives
    // wrong values instead of passing by luck.
    off[j] = -3.0f + 0.37f * static_cast<float>(j);
    sc[j] = 1.1f + 0.71f * static_cast<float>(j);
  }
  const std::vector<float> to = tiled(off), ts = tiled(sc);
  std::vector<float> want(count), got(count);
  residual_values_scalar(ref.data(), pred.data(), count, to.data(), ts.data(), to.size(),
                         want.data());
  // The scalar loop is numpy's arithmetic: products and sums rounded one by one.
  for (size_t e = 0; e < count; ++e) {
    const size_t j = e % width;
    // volatile makes the products get stored as rounded floats, so the compiler can't fuse them
    // with the additions below.
    const volatile float a = ref[e] * sc[j], b = pred[e] * sc[j];
    const float expect = (a + off[j]) - (b + off[j]);
    // NaN never equals itself, so a NaN expectation is matched with isnan and other values with
    // ==.
    ASSERT_TRUE(std::isnan(want[e]) ? std::isnan(expect) : want[e] == expect) << e;
  }
  on_every_target([&] {
    residual_values(ref.data(), pred.data(), count, to.data(), ts.data(), to.size(), got.data());
    for (size_t e = 0; e < count; ++e) {
      ASSERT_TRUE(std::isnan(want[e]) ? std::isnan(got[e]) : got[e] == want[e]) << e;
    }
  });
}

TEST_P(ErrorKernels, GatheredRowsMatchTheScalarLoopBitForBit) {
  const size_t width = GetParam(), table_rows = 300;
  const std::vector<float> values = residuals(table_rows * width, 4);
  // Runs of 1 to 9 consecutive rows with gaps between them.
  std::vector<int64_t> grid;
  // The fixed seed gives the same grid on each run, so a failing index can be reproduced.
  std::mt19937 rng(5);
  for (int64_t r = 0; r < static_cast<int64_t>(table_rows);) {
    const int64_t run = 1 + static_cast<int64_t>(rng() % 9);
    for (int64_t k = 0; k < run && r + k < static_cast<int64_t>(table_rows); ++k) {
      grid.push_back(r + k);
    }
    // The gap is 0 to 2 rows. A gap of 0 joins two draws into one longer run of consecutive rows.
    r += run + static_cast<int64_t>(rng() % 3);
  }
  const size_t rows = grid.size();
  // Predictions are dense, one row per grid entry, while the values are indexed by table row.
  const std::vector<float> pred = residuals(rows * width, 6);
  std::vector<float> off(width, 0.25f), sc(width, 3.0f);
  const std::vector<float> to = tiled(off), ts = tiled(sc);
  // The -1 fill helps to expose elements that a kernel leaves unwritten.
  std::vector<float> want(rows * width), got(rows * width, -1.0f);
  gathered_residual_values_scalar(values.data(), grid.data(), rows, width, pred.data(), to.data(),
                                  ts.data(), to.size(), want.data());
  on_every_target([&] {
    gathered_residual_values(values.data(), grid.data(), rows, width, pred.data(), to.data(),
                             ts.data(), to.size(), got.data());
    for (size_t e = 0; e < want.size(); ++e) {
      ASSERT_TRUE(std::isnan(want[e]) ? std::isnan(got[e]) : got[e] == want[e]) << e;
    }
  });
}

// Widths 1, 3 and 10 make runs end inside a vector, while 4 and 40 can fill whole ones on narrow
// targets.
INSTANTIATE_TEST_SUITE_P(RowWidths, ErrorKernels, ::testing::Values(1, 3, 4, 10, 40));

}  // namespace
}  // namespace zema::encoder
