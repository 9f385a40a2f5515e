/*
 * Turns float rasters into bytes or NDVI values, row by row in parallel. Input is interleaved by
 * band, so pixel p has its c values from vals[p * c] on, and an optional nodata mask overrides
 * them. The RGB and grey paths stretch values and share to_byte, while colormap_into picks table
 * entries through color_index. Arithmetic stays mostly in float32 because results are meant to
 * match numpy and matplotlib.
 */
#include "zema/render/composite.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zema/base/error.h"

namespace zema::render {

namespace {

// Rows may run on any thread and in any order, so f must write only to its own row.
template <class F>
void for_rows(int64_t h, F&& f) {
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

// numpy's nan_to_num, clip to [0, 1], * 255 and astype(uint8), all in float32.
inline uint8_t to_byte(float x) {
  // NaN has to go first: clamp would let it through, and converting it to an integer is undefined.
  // The final cast truncates, so 0.5 gives 127.
  if (std::isnan(x)) x = 0.0f;
  x = std::clamp(x, 0.0f, 1.0f);
  return static_cast<uint8_t>(x * 255.0f);
}

void check_band(int64_t b, int64_t c) {
  if (b < 0 || b >= c) {
    throw IndexError("index " + std::to_string(b) + " is out of bounds for axis 2 with size " +
                     std::to_string(c));
  }
}

}  // namespace

void compose_rgb_into(const float* vals, int64_t h, int64_t w, int64_t c,
                      std::array<int64_t, 3> bands, std::optional<std::pair<double, double>> bounds,
                      const bool* nodata, uint8_t* out) {
  for (int64_t b : bands) check_band(b, c);
  // numpy turns the Python-float bounds into float32 before the array arithmetic.
  float lower = 0.0f, div = 1.0f;
  const bool stretch = bounds.has_value();
  if (stretch) {
    lower = static_cast<float>(bounds->first);
    // The floor keeps equal or reversed bounds from dividing by zero or a negative number. With
    // bounds 0 and 2, a value of 1 becomes 0.5 and then byte 127.
    div = static_cast<float>(std::max(bounds->second - bounds->first, 1e-6));
  }
  for_rows(h, [&](int64_t r) {
    for (int64_t col = 0; col < w; ++col) {
      const int64_t p = r * w + col;
      uint8_t* o = out + p * 3;
      if (nodata != nullptr && nodata[p]) {
        o[0] = o[1] = o[2] = 0;
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        float v = vals[p * c + bands[k]];
        if (stretch) v = (v - lower) / div;
        o[k] = to_byte(v);
      }
    }
  });
}

void compose_grey_into(const float* vals, int64_t h, int64_t w, int64_t c, const bool* nodata,
                       uint8_t* out) {
  if (c < 1) throw ValueError("a grey image needs at least one band");
  using MinMax = std::pair<float, float>;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Finds the range of band 0 over finite pixels outside the mask. Starting at (+inf, -inf) lets
  // the first such value set both ends, and the result does not depend on how the work is split.
  const MinMax mm = tbb::parallel_reduce(
      tbb::blocked_range<int64_t>(0, h * w), MinMax{kInf, -kInf},
      [&](const tbb::blocked_range<int64_t>& r, MinMax acc) {
        for (int64_t p = r.begin(); p < r.end(); ++p) {
          const float v = vals[p * c];
          if (!std::isfinite(v) || (nodata != nullptr && nodata[p])) continue;
          acc.first = std::min(acc.first, v);
          acc.second = std::max(acc.second, v);
        }
        return acc;
      },
      [](MinMax a, MinMax b) {
        return MinMax{std::min(a.first, b.first), std::max(a.second, b.second)};
      });
  double lo = 0.0, hi = 1.0;
  // Fails only when no pixel counted, and the range then stays 0 to 1.
  if (mm.first <= mm.second) {
    lo = mm.first;
    hi = mm.second;
  }
  const float lower = static_cast<float>(lo);
  // The small term avoids dividing by zero in a constant image, which comes out black. It can also
  // cost the maximum one level: a range of 2 to 4 maps 4 to 254.
  const float div = static_cast<float>(hi - lo + 1e-6);
  for_rows(h, [&](int64_t r) {
    for (int64_t col = 0; col < w; ++col) {
      const int64_t p = r * w + col;
      out[p] = (nodata != nullptr && nodata[p]) ? 0 : to_byte((vals[p * c] - lower) / div);
    }
  });
}

// Masked pixels become NaN, which colormap_into later paints black.
void ndvi_into(const float* vals, int64_t h, int64_t w, int64_t c, const bool* nodata, float* out) {
  if (c < 2) throw ValueError("NDVI needs at least two bands (red, near infrared)");
  const float eps = 1e-8f;
  for_rows(h, [&](int64_t r) {
    for (int64_t col = 0; col < w; ++col) {
      const int64_t p = r * w + col;
      if (nodata != nullptr && nodata[p]) {
        out[p] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const float red = vals[p * c], nir = vals[p * c + 1];
      // The epsilon makes 0 / 0 come out as 0 when both bands are zero.
      out[p] = (nir - red) / ((nir + red) + eps);
    }
  });
}

int64_t color_index(float x, int64_t n) {
  if (std::isnan(x)) return -1;
  const float nf = static_cast<float>(n);
  x *= nf;
  if (x < 0.0f) return 0;
  if (x == nf) return n - 1;
  x = std::min(x, nf);
  const auto i = static_cast<int64_t>(x);
  return i > n - 1 ? n - 1 : i;
}

// out_row_stride counts bytes and may exceed w * 3; the bytes past each row's pixels are left
// alone.
void colormap_into(const float* arr, int64_t h, int64_t w, const ColorTable& table, double vmin,
                   double vmax, uint8_t* out, int64_t out_row_stride) {
  const int64_t n = table.size();
  if (n < 1) throw ValueError("colour table is empty: pass at least one colour");
  if (vmin > vmax) throw ValueError("minvalue must be less than or equal to maxvalue");
  const bool flat = vmin == vmax;
  // matplotlib clips, subtracts and divides in the array's float32.
  const float lo = static_cast<float>(vmin), hi = static_cast<float>(vmax);
  const float span = static_cast<float>(vmax - vmin);
  const uint8_t* lut = table.rgb.data();
  for_rows(h, [&](int64_t r) {
    uint8_t* row = out + r * out_row_stride;
    for (int64_t col = 0; col < w; ++col) {
      const float v = arr[r * w + col];
      uint8_t* o = row + col * 3;
      if (std::isnan(v)) {
        o[0] = o[1] = o[2] = 0;
        continue;
      }
      // A range of zero width would divide by zero, so every value then takes the first colour.
      // Infinities clamp to the ends, and NaN was handled above, so the index is not -1.
      const int64_t i = flat ? 0 : color_index((std::clamp(v, lo, hi) - lo) / span, n);
      o[0] = lut[i * 3];
      o[1] = lut[i * 3 + 1];
      o[2] = lut[i * 3 + 2];
    }
  });
}

}  // namespace zema::render
