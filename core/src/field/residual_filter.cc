#include "zema/field/residual_filter.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zema/base/error.h"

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
  for (auto* v : {&out.sq_before, &out.abs_before, &out.max_before, &out.sq_after,
                  &out.abs_after, &out.max_after}) {
    v->assign(c, 0.0);
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t b = 0; b < c; ++b) {
      const float x = residuals[i * c + b];
      if (!std::isfinite(x)) continue;
      const double f = x, a = std::abs(f), q = f * f;
      out.sq_before[b] += q;
      out.abs_before[b] += a;
      out.max_before[b] = std::max(out.max_before[b], a);
      if (!(std::abs(x) < thresholds[b])) {
        out.positions.push_back(positions[i] * static_cast<int64_t>(c) + static_cast<int64_t>(b));
        out.values.push_back(x);
      } else {
        out.sq_after[b] += q;
        out.abs_after[b] += a;
        out.max_after[b] = std::max(out.max_after[b], a);
      }
    }
  }
  return out;
}

}  // namespace zema::field
