#include "zema/field/residual_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zema::field {
namespace {

// Runs fn once per instruction set compiled in and supported here, then restores dispatch.
template <class Fn>
void on_every_target(Fn&& fn) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    fn();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Rows of `width` values: mostly small, some past the thresholds, some NaN or infinite.
std::vector<float> residuals(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> r(count);
  for (float& x : r) {
    const float p = 0.5f + 0.5f * u(rng);
    x = p < 0.05f   ? std::numeric_limits<float>::quiet_NaN()
        : p < 0.07f ? -std::numeric_limits<float>::infinity()
        : p < 0.2f  ? 4.0f * u(rng)
                    : 0.1f * u(rng);
  }
  return r;
}

std::vector<float> tiled(const std::vector<float>& row) {
  std::vector<float> t;
  for (size_t i = 0; i < tile_entries(row.size()); ++i) t.push_back(row[i % row.size()]);
  return t;
}

class ResidualKernels : public ::testing::TestWithParam<size_t> {};  // row width

TEST_P(ResidualKernels, AccumulationMatchesTheScalarLoop) {
  const size_t width = GetParam(), count = 53 * width + 997;
  const std::vector<float> r = residuals(count, 3);
  std::vector<float> thr(width);
  for (size_t j = 0; j < width; ++j) thr[j] = 0.5f + 0.25f * static_cast<float>(j);
  const std::vector<float> tt = tiled(thr);
  for (const float* thresholds : {tt.data(), static_cast<const float*>(nullptr)}) {
    TileSums want(tt.size());
    std::vector<uint32_t> want_fix;
    accumulate_errors_scalar(r.data(), count, thresholds, want, want_fix);
    if (thresholds) {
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
