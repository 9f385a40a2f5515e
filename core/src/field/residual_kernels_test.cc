/*
 * Compares the vector kernel with the scalar loop on each target, with and without thresholds.
 * Both must give the same corrections in the same order and exactly equal sums for each tile
 * entry.
 */
#include "zema/field/residual_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/residual_rows.h"
#include "testing/simd_targets.h"

namespace zema::field {
namespace {

using testutil::on_every_target;
using testutil::residuals;
using testutil::tiled;

class ResidualKernels : public ::testing::TestWithParam<size_t> {};  // row width

TEST_P(ResidualKernels, AccumulationMatchesTheScalarLoop) {
  // For the even widths the count is odd, for example 53 * 4 + 997 = 1209, so even-sized vectors
  // leave a tail for the scalar loop.
  const size_t width = GetParam(), count = 53 * width + 997;
  const std::vector<float> r = residuals(count, 3);
  std::vector<float> thr(width);
  // Each band gets its own threshold, such as 0.5, 0.75 and 1.0 for width 3, so a shifted tile
  // would pick different corrections.
  for (size_t j = 0; j < width; ++j) thr[j] = 0.5f + 0.25f * static_cast<float>(j);
  const std::vector<float> tt = tiled(thr);
  for (const float* thresholds : {tt.data(), static_cast<const float*>(nullptr)}) {
    TileSums want(tt.size());
    std::vector<uint32_t> want_fix;
    accumulate_errors_scalar(r.data(), count, thresholds, want, want_fix);
    if (thresholds) {
      // Guards against a comparison of two nearly empty lists, which would prove little.
      EXPECT_GT(want_fix.size(), 10u);
    } else {
      EXPECT_TRUE(want_fix.empty());
    }
    on_every_target([&] {
      TileSums got(tt.size());
      std::vector<uint32_t> fix;
      accumulate_errors(r.data(), count, thresholds, got, fix);
      EXPECT_EQ(fix, want_fix);
      for (size_t t = 0; t < tt.size(); ++t) {
        // Each tile entry sums its values in the same order on every target.
        EXPECT_EQ(got.sq[t], want.sq[t]);
        EXPECT_EQ(got.abs[t], want.abs[t]);
        EXPECT_EQ(got.max[t], want.max[t]);
        EXPECT_EQ(got.sq_after[t], want.sq_after[t]);
        EXPECT_EQ(got.abs_after[t], want.abs_after[t]);
        EXPECT_EQ(got.max_after[t], want.max_after[t]);
        EXPECT_EQ(got.finite[t], want.finite[t]);
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(RowWidths, ResidualKernels, ::testing::Values(1, 3, 4, 10, 40));

}  // namespace
}  // namespace zema::field
