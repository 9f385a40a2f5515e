/*
 * Plans a reduced overview: overview_grid picks the evenly spaced rows and columns to sample, and
 * overview_transform enlarges the pixel size of a six-number transform to match the resulting
 * counts.
 */
#include "zema/render/overview.h"

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"
#include "zema/render/sample_grid.h"

namespace zema::render {

OverviewGrid overview_grid(int64_t height, int64_t width, int64_t max_dim) {
  if (max_dim <= 0) throw ValueError("max_dim must be positive");
  OverviewGrid g;
  const double longest = static_cast<double>(std::max(height, width));
  // Rounded up so the longer side fits: 2049 over 2048 gives stride 2 and 1025 samples.
  g.stride =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(longest / static_cast<double>(max_dim))));
  g.oh = (height + g.stride - 1) / g.stride;
  g.ow = (width + g.stride - 1) / g.stride;
  g.rows = linspace_indices(0, height - 1, g.oh);
  g.cols = linspace_indices(0, width - 1, g.ow);
  return g;
}

std::array<double, 6> overview_transform(const std::optional<std::array<double, 6>>& full,
                                         int64_t height, int64_t width, int64_t oh, int64_t ow) {
  if (!full) return {1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  std::array<double, 6> t = *full;
  // Uses the real size ratio, not the stride: 11 pixels to 4 scale by 2.75.
  t[0] *= static_cast<double>(width) / static_cast<double>(ow);
  t[4] *= static_cast<double>(height) / static_cast<double>(oh);
  return t;
}

}  // namespace zema::render
