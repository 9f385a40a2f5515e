/*
 * Splits n rows of c band residuals into error sums for each band and a sparse list of
 * corrections, the finite values whose magnitude is not below the band's threshold. The thresholds
 * are repeated into a tile, the kernel sums per tile entry, and the entries are folded back into
 * bands here. The "after" sums leave the corrected values out.
 */
#include "zema/field/residual_filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "zema/base/error.h"
#include "zema/field/residual_kernels.h"

namespace zema::field {

ResidualFilterResult residual_filter_1x1(std::span<const int64_t> positions,
                                         std::span<const float> residuals,
                                         std::span<const float> thresholds) {
  const size_t n = positions.size(), c = thresholds.size();
  if (residuals.size() != n * c) {
    throw ValueError(fmt::format("residuals hold {} values, expected {} positions x {} bands",
                                 residuals.size(), n, c));
  }
  ResidualFilterResult out;
  for (auto* v : {&out.sq_before, &out.abs_before, &out.max_before, &out.sq_after, &out.abs_after,
                  &out.max_after}) {
    v->assign(c, 0.0);
  }
  if (c == 0) return out;
  // One tile of thresholds; the sums of each tile entry fold into its band.
  std::vector<float> tiled(tile_entries(c));
  // Entry t stands for band t % c, which holds across the wrap to entry 0 if the tile is a whole
  // number of rows.
  for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = thresholds[i % c];
  TileSums sums(tiled.size());
  std::vector<uint32_t> corrected;
  // Offsets are 32-bit: long inputs go in parts of whole rows.
  const size_t part_rows = (size_t{1} << 24) / c;
  for (size_t row = 0; row < n; row += part_rows) {
    const size_t rows = std::min(part_rows, n - row);
    const float* r = residuals.data() + row * c;
    sums.clear();
    corrected.clear();
    accumulate_errors(r, rows * c, tiled.data(), sums, corrected);
    for (size_t t = 0; t < sums.tile(); ++t) {
      const size_t b = t % c;
      out.sq_before[b] += sums.sq[t];
      out.abs_before[b] += sums.abs[t];
      out.max_before[b] = std::max(out.max_before[b], sums.max[t]);
      out.sq_after[b] += sums.sq_after[t];
      out.abs_after[b] += sums.abs_after[t];
      out.max_after[b] = std::max(out.max_after[b], sums.max_after[t]);
    }
    for (const uint32_t e : corrected) {
      // e counts from the first value of this part, so row is added back. With c = 2, e = 3 and
      // position 11 in that row, the index is 11 * 2 + 1 = 23.
      out.positions.push_back(positions[row + e / c] * static_cast<int64_t>(c) +
                              static_cast<int64_t>(e % c));
      out.values.push_back(r[e]);
    }
  }
  return out;
}

}  // namespace zema::field
