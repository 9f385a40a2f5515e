// The decimated sample grid: which full-frame rows (or columns) a picture smaller than its
// window shows. Evenly spaced positions from the window's first to its last index, both
// included, rounded to the nearest integer with halves to the even neighbour. The spacing
// is numpy.linspace's own arithmetic (i * step + first, the last set to `last` exactly), so
// a grid made here matches one a Python caller makes with linspace and round.
// Pure functions; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zema/base/error.h"

namespace zema::render {

// Writes `out.size()` positions from `first` to `last` into `out`. One position is `first`.
inline void linspace_indices_into(int64_t first, int64_t last, std::span<int64_t> out) {
  const size_t n = out.size();
  if (n == 0) return;
  const double start = static_cast<double>(first);
  const double delta = static_cast<double>(last) - start;
  const double step = n > 1 ? delta / static_cast<double>(n - 1) : 0.0;
  for (size_t i = 0; i < n; ++i) {
    // A zero step is numpy's other branch, (i / div) * delta, which is 0 all the same.
    const double v = static_cast<double>(i) * step + start;
    out[i] = static_cast<int64_t>(std::nearbyint(v));  // the default mode: halves to even
  }
  if (n > 1) out[n - 1] = last;
}

// `count` positions from `first` to `last`; ValueError for a negative count.
inline std::vector<int64_t> linspace_indices(int64_t first, int64_t last, int64_t count) {
  if (count < 0) {
    throw ValueError("Number of samples, " + std::to_string(count) + ", must be non-negative.");
  }
  std::vector<int64_t> out(static_cast<size_t>(count));
  linspace_indices_into(first, last, out);
  return out;
}

}  // namespace zema::render
