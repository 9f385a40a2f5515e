// Residual values for the error and residual kernel tests, and rows laid out as a kernel tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zema/field/residual_kernels.h"

namespace zema::testutil {

// Values mostly small, some past the thresholds, some NaN or infinite.
inline std::vector<float> residuals(size_t count, uint32_t seed) {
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

// `row` repeated to fill the tile of its width.
inline std::vector<float> tiled(const std::vector<float>& row) {
  std::vector<float> t;
  for (size_t i = 0; i < field::tile_entries(row.size()); ++i) t.push_back(row[i % row.size()]);
  return t;
}

}  // namespace zema::testutil
