#include "zema/plan/cost_model.h"

#include <gtest/gtest.h>

#include <limits>

#include "zema/base/error.h"

namespace zema::plan {
namespace {

constexpr int64_t kSat = std::numeric_limits<int64_t>::max();

struct GridCase {
  int64_t base_res;
  double scale;
  int64_t n_levels, hash_size, features, dims;
  int64_t expected;
};

class CountHashParams : public ::testing::TestWithParam<GridCase> {};

TEST_P(CountHashParams, Counts) {
  const GridCase& c = GetParam();
  EXPECT_EQ(count_hash_params(c.base_res, c.scale, c.n_levels, c.hash_size, c.features, c.dims),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountHashParams,
    ::testing::Values(
        GridCase{16, 2.0, 3, 8, 2, 2, 1536},        // every level capped at 256 slots
        GridCase{64, 1.5, 4, 16, 4, 2, 322816},     // 64, 96, 144, 216: none capped
        GridCase{5, 0.5, 3, 10, 1, 2, 30},          // 2.5 -> 2, 1.25 -> 1: 25 + 4 + 1
        GridCase{0, 1.0, 2, 4, 3, 2, 6},            // resolution 0 counts one cell
        GridCase{16, 2.0, 0, 8, 2, 2, 0},           // no levels
        GridCase{64, 1.3967, 12, 26, 1, 3,          // 3-D cells above 2^32, capped at 2^26
                 64LL * 64 * 64 + 89LL * 89 * 89 + 125LL * 125 * 125 + 174LL * 174 * 174 +
                     244LL * 244 * 244 + 340LL * 340 * 340 + (int64_t{1} << 26) * 6},
        GridCase{1 << 20, 2.0, 40, 62, 4, 3, kSat},  // cells and the sum saturate
        GridCase{2, 2.0, 3, 62, kSat, 1, kSat}));    // entries times features saturate

TEST(CountHashParams, RefusesHashSizesWithoutAnExactSlotCount) {
  EXPECT_THROW(count_hash_params(16, 2.0, 3, 63, 2, 2), ValueError);
  EXPECT_THROW(count_hash_params(16, 2.0, 3, -1, 2, 2), ValueError);
  EXPECT_EQ(count_hash_params(16, 2.0, 1, 62, 1, 1), 16);
}

TEST(SolveHashSizeForCollisionRatio, WorkedCasesAndBounds) {
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64.0, 1.3967, 12, 2), 23);  // 2525^2 cells
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64.0, 1.3967, 12, 2, 2.0), 22);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(1.0, 1.0, 1, 2), 16);  // one cell: the floor
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64.0, 1.3967, 12, 3), 25);  // the cap
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64.0, 1.3967, 12, 3, 1.0, 10), 16);
  try {
    solve_hash_size_for_collision_ratio(64.0, 1.5, 4, 2, 0.99);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "max_collision_ratio must be >= 1.0");
  }
}

TEST(CostModel, DecoderThresholdAndMemory) {
  EXPECT_EQ(decoder_params(64, 3, 48, 3), 15811);
  EXPECT_EQ(decoder_params(kSat, 3, 48, 3), kSat);

  EXPECT_EQ(residual_threshold_for(100'000'000), 0.005);  // bounds are inclusive
  EXPECT_EQ(residual_threshold_for(100'000'001), 0.02);
  EXPECT_EQ(residual_threshold_for(1'000'000'000), 0.02);
  EXPECT_EQ(residual_threshold_for(5'000'000'000), 0.05);
  EXPECT_EQ(residual_threshold_for(5'000'000'001), 0.1);
  EXPECT_EQ(residual_threshold_for(10, 0.01), 0.01);

  EXPECT_DOUBLE_EQ(estimate_gpu_mem_gb(0), 2.15);
  EXPECT_DOUBLE_EQ(estimate_gpu_mem_gb(0, 1, 1), 2.05);
  EXPECT_DOUBLE_EQ(estimate_gpu_mem_gb(0, 16, 5), 6.0);  // the activation cap
  EXPECT_DOUBLE_EQ(estimate_gpu_mem_gb(1 << 30, 0, 0), 24.0 + 2.05);  // at least one channel
  EXPECT_FALSE(gpu_free_gb().has_value());
}

TEST(CostModel, DtypeScales) {
  EXPECT_EQ(data_scale_of("uint8"), 0.00392156862745098);
  EXPECT_EQ(data_scale_of("int16"), 0.0001);
  EXPECT_EQ(data_scale_of("float64"), 1.0);
  EXPECT_EQ(data_scale_of("int32"), 1.0);
}

}  // namespace
}  // namespace zema::plan
