#include "zema/field/hash_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "testing/simd_targets.h"
#include "zema/base/threads.h"

namespace zema::field {
namespace {

using testutil::on_every_target;

// (dims, features, log2 table size, base resolution, rows)
using GradCase = std::tuple<int, int, int, int, size_t>;

class GridGradient : public ::testing::TestWithParam<GradCase> {};

// The parallel pass must hand every entry the same sum, in the same order, as the serial
// scatter, at any thread count: the bytes are compared, not the values.
TEST_P(GridGradient, VectorAndParallelLevelsEqualSerialScatter) {
  auto [dims, features, log2_size, base, rows] = GetParam();
  GridConfig config{.n_dims = dims, .n_levels = 4, .features_per_level = features,
                    .log2_hashmap_size = log2_size, .base_resolution = base,
                    .per_level_scale = 2.0f};
  HashGrid grid(config);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> coords(rows * 3);
  for (float& c : coords) c = u(rng);
  if (rows > 0) coords[0] = NAN;  // sanitised like every other path
  if (rows > 1) coords[4] = 30.0f;
  const size_t stride = static_cast<size_t>(grid.n_output_dims()) + 3;  // wider than a row
  std::vector<float> d_out(rows * stride);
  for (size_t r = 0; r < rows; ++r) {
    // Every third row carries no gradient: the serial scatter skips such rows.
    for (size_t k = 0; k < stride; ++k) d_out[r * stride + k] = r % 3 == 1 ? 0.0f : u(rng) - 0.5f;
  }
  GridInput in{.coords = coords.data()};
  // The serial scatter of every level, from zero: each level's own part is its reference.
  std::vector<float> all_serial(grid.n_params(), 0.0f);
  grid.backward(rows, in, d_out.data(), stride, all_serial);
  bool saw_regions = false;
  const int cores = static_cast<int>(usable_cpus());
  for (size_t l = 0; l < grid.levels().size(); ++l) {
    saw_regions |= grid.level_regions(l) > 1;
    // A level's pass overwrites its own part and leaves the others as they were.
    const GridLevel& lv = grid.levels()[l];
    const size_t f = static_cast<size_t>(features);
    std::vector<float> serial(grid.n_params(), 7.0f);
    std::copy_n(all_serial.begin() + lv.offset * f, size_t{lv.entries} * f,
                serial.begin() + lv.offset * f);
    // Corners in vectors, on every instruction set: the scalar scatter's bytes.
    on_every_target([&] {
      std::vector<float> vector(grid.n_params(), 7.0f);
      grid.backward_level(l, rows, in, d_out.data(), stride, vector);
      for (size_t k = 0; k < vector.size(); ++k) {
        ASSERT_EQ(std::bit_cast<uint32_t>(serial[k]), std::bit_cast<uint32_t>(vector[k]))
            << "level " << l << ", value " << k << ": " << serial[k] << " vs " << vector[k];
      }
    });
    for (int threads : {1, 4, cores}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                static_cast<size_t>(threads));
      GridGradScratch scratch;
      for (int again = 0; again < 2; ++again) {  // a reused scratch holds the last level's data
        std::vector<float> parallel(grid.n_params(), 7.0f);
        grid.backward_level_parallel(l, rows, in, d_out.data(), stride, parallel, scratch);
        ASSERT_EQ(0, std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(float)))
            << "level " << l << ", " << threads << " threads, call " << again;
      }
    }
  }
  EXPECT_TRUE(saw_regions) << "no level of this case is large enough for the parallel pass";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, GridGradient,
    ::testing::Values(GradCase{2, 2, 16, 64, 20000},   // hashed 2-D levels over several blocks
                      GradCase{3, 4, 15, 8, 9000},     // hashed 3-D, rows past one block
                      GradCase{2, 1, 18, 128, 5000},   // dense levels larger than a region
                      GradCase{3, 8, 14, 16, 1},       // a single row
                      GradCase{2, 4, 14, 100, 0}));    // no rows: the level is zeroed

}  // namespace
}  // namespace zema::field
