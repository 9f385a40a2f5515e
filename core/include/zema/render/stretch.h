// Contrast stretch of the viewer: the sample that the bounds are taken from, numpy's linear
// percentile, and the bounds of each stretch mode. Each comes for float32 and float64
// samples and works in the sample's own type, as numpy does. Pure functions over
// caller-owned buffers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zema::render {

// The mode whose bounds extend the 2.5th-99th percentile line to the 0th and 100th.
inline constexpr std::string_view kOptimizedLinear = "Optimized Linear";

// Percentile q (0 to 100) of `values` with numpy.percentile's default (linear) method,
// its interpolation formula included, so results are equal bit for bit: the position
// (n - 1) * (q / 100) and the lerp of the two neighbours, taken from the upper one when
// the weight is at least 0.5. NaN when any value is NaN. REQUIRES: values not empty.
double percentile_linear(std::span<const float> values, double q);
double percentile_linear(std::span<const double> values, double q);

// The values of the pixels (rows of `bands` values) that are all finite and not all zero,
// pixel after pixel. REQUIRES: pixels.size() is a multiple of bands, bands >= 1.
std::vector<float> stretch_sample(std::span<const float> pixels, int64_t bands);
std::vector<double> stretch_sample(std::span<const double> pixels, int64_t bands);

// Every `step`-th row and column of an h x w x c frame, starting at (0, 0), as pixels of the
// bands `band_idx` (each in [0, c)), in row-major order; pixels whose `nodata` flag
// (h x w, may be null) is set are left out.
std::vector<float> strided_pixels(const float* vals, int64_t h, int64_t w, int64_t c,
                                  std::span<const int64_t> band_idx, const bool* nodata,
                                  int64_t step);

// Bounds (vmin, vmax) of a stretch mode for a non-empty sample: "Optimized Linear" by its
// extended line; any other mode the percentiles (p, 100 - p), p being `low_pct` or 2.0
// when the mode has none.
std::pair<double, double> stretch_bounds(std::span<const float> sample, std::string_view mode,
                                         std::optional<double> low_pct);
std::pair<double, double> stretch_bounds(std::span<const double> sample, std::string_view mode,
                                         std::optional<double> low_pct);

}  // namespace zema::render
