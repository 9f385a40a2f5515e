/*
 * Finds the value range for a contrast stretch. strided_pixels thins a frame into a flat list of
 * pixels, stretch_sample drops those unfit for statistics, and stretch_bounds takes percentiles of
 * what remains. The public float and double overloads forward to shared templates, which keep the
 * sample in its own type. NaN is looked for before a percentile is taken, since percentile_of
 * relies on ordering the values.
 */
#include "zema/render/stretch.h"

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"

namespace zema::render {

namespace {

// One percentile over a scratch copy that nth_element may reorder.
template <class T>
double percentile_of(std::vector<T>& v, double q) {
  // The caller must pass a non-empty list without NaN: the index arithmetic needs one value, and
  // NaN breaks the ordering nth_element requires.
  const auto n = static_cast<int64_t>(v.size());
  const double frac = q / 100.0;
  // The fractional position in sorted order: for 1, 2, 4, 8 and q = 50 it is 1.5, halfway between
  // 2 and 4, and the result is 3.
  const double virt = static_cast<double>(n - 1) * frac;
  int64_t prev = static_cast<int64_t>(std::floor(virt));
  int64_t next = prev + 1;
  // numpy moves both neighbours to the ends out of range and keeps the moved index in the
  // weight; the weight then only ever multiplies a zero difference.
  if (virt >= static_cast<double>(n - 1)) {
    prev = -1;
    next = -1;
  } else if (virt < 0) {
    prev = 0;
    next = 0;
  }
  const double t = virt - static_cast<double>(prev);
  // A negative index counts from the end, so -1 is the largest value.
  const auto at = [&](int64_t i) { return i < 0 ? i + n : i; };
  const int64_t pi = at(prev), ni = at(next);
  // After this call nothing behind pi is smaller than v[pi], so the next value in order is the
  // minimum of that tail and a full sort is avoided.
  std::nth_element(v.begin(), v.begin() + pi, v.end());
  const T a = v[pi];
  T b = a;
  // The test also keeps min_element off an empty tail when pi is the last position.
  if (ni != pi) b = *std::min_element(v.begin() + pi + 1, v.end());
  const T diff = b - a;  // numpy subtracts in the array's type
  // The blend starts from the nearer neighbour; both forms agree mathematically but can round
  // differently.
  if (t >= 0.5) return static_cast<double>(b) - static_cast<double>(diff) * (1.0 - t);
  return static_cast<double>(a) + static_cast<double>(diff) * t;
}

template <class T>
bool any_nan(std::span<const T> values) {
  return std::any_of(values.begin(), values.end(), [](T x) { return std::isnan(x); });
}

template <class T>
double percentile_linear_of(std::span<const T> values, double q) {
  if (values.empty()) throw ValueError("percentile of an empty sample: pass at least one value");
  if (any_nan(values)) return std::nan("");
  std::vector<T> scratch(values.begin(), values.end());
  return percentile_of(scratch, q);
}

template <class T>
std::vector<T> stretch_sample_of(std::span<const T> pixels, int64_t bands) {
  std::vector<T> out;
  if (bands < 1) throw ValueError("stretch sample needs at least one band per pixel");
  const size_t b = static_cast<size_t>(bands);
  out.reserve(pixels.size());
  // A pixel is kept or dropped whole. With 2 bands (0, 5) stays, while (0, 0) and (NaN, 1) go;
  // values at the end that do not fill a pixel are ignored.
  for (size_t i = 0; i + b <= pixels.size(); i += b) {
    bool finite = true, all_zero = true;
    for (size_t k = 0; k < b; ++k) {
      const T x = pixels[i + k];
      finite = finite && std::isfinite(x);
      all_zero = all_zero && x == T(0);
    }
    if (finite && !all_zero) out.insert(out.end(), pixels.begin() + i, pixels.begin() + i + b);
  }
  return out;
}

template <class T>
std::pair<double, double> stretch_bounds_of(std::span<const T> sample, std::string_view mode,
                                            std::optional<double> low_pct) {
  if (sample.empty())
    throw ValueError("stretch bounds of an empty sample: pass at least one value");
  if (any_nan(sample)) return {std::nan(""), std::nan("")};
  std::vector<T> scratch(sample.begin(), sample.end());
  // Takes the 2.5 and 99 percentiles and extends the line through them to 0 and 100 percent: 2.5
  // and 99 give a slope of 100 and bounds of 0 and 100. low_pct plays no part here.
  if (mode == kOptimizedLinear) {
    const double lo = percentile_of(scratch, 0.025 * 100.0);
    const double hi = percentile_of(scratch, 0.99 * 100.0);
    const double s = (hi - lo) / (0.99 - 0.025);
    return {lo - 0.025 * s, hi + (1.0 - 0.99) * s};
  }
  // Any other mode string ends up here and cuts the same share from both ends, 2 and 98 percent by
  // default.
  const double p = low_pct.value_or(2.0);
  const double lo = percentile_of(scratch, p);
  // Reusing scratch is fine, as the first call only reordered it.
  return {lo, percentile_of(scratch, 100.0 - p)};
}

}  // namespace

double percentile_linear(std::span<const float> values, double q) {
  return percentile_linear_of(values, q);
}
double percentile_linear(std::span<const double> values, double q) {
  return percentile_linear_of(values, q);
}

std::vector<float> stretch_sample(std::span<const float> pixels, int64_t bands) {
  return stretch_sample_of(pixels, bands);
}
std::vector<double> stretch_sample(std::span<const double> pixels, int64_t bands) {
  return stretch_sample_of(pixels, bands);
}

std::pair<double, double> stretch_bounds(std::span<const float> sample, std::string_view mode,
                                         std::optional<double> low_pct) {
  return stretch_bounds_of(sample, mode, low_pct);
}
std::pair<double, double> stretch_bounds(std::span<const double> sample, std::string_view mode,
                                         std::optional<double> low_pct) {
  return stretch_bounds_of(sample, mode, low_pct);
}

// Values come out pixel by pixel in band_idx order, the layout stretch_sample reads when its band
// count is band_idx.size().
std::vector<float> strided_pixels(const float* vals, int64_t h, int64_t w, int64_t c,
                                  std::span<const int64_t> band_idx, const bool* nodata,
                                  int64_t step) {
  if (step < 1) throw ValueError("sample step must be at least 1");
  for (int64_t b : band_idx) {
    if (b < 0 || b >= c) throw IndexError("band index out of range for the frame's bands");
  }
  std::vector<float> out;
  // Rounded up because row and column 0 are always visited: 10 rows at step 4 give rows 0, 4 and
  // 8. The reservation is an upper limit, since masked pixels are skipped.
  const int64_t nr = (h + step - 1) / step, nc = (w + step - 1) / step;
  out.reserve(static_cast<size_t>(nr * nc) * band_idx.size());
  for (int64_t r = 0; r < h; r += step) {
    for (int64_t col = 0; col < w; col += step) {
      const int64_t p = r * w + col;
      if (nodata != nullptr && nodata[p]) continue;
      for (int64_t b : band_idx) out.push_back(vals[p * c + b]);
    }
  }
  return out;
}

}  // namespace zema::render
