// The viewer's 8-bit pictures of a decoded frame: the stretched RGB composite, the grey image
// of one band with its own bounds, the NDVI of two bands and a colour mapping through a table.
// Frames are h x w x c float32, C order; `nodata` (h x w, may be null) marks pixels shown
// black. Each step repeats numpy's and matplotlib's float32 arithmetic, so the pictures equal
// theirs bit for bit. Outputs are caller-owned; rows are processed in parallel (TBB), and the
// functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace zema::render {

// RGB composite into out (h x w x 3): bands `bands` (each in [0, c)), stretched to
// (v - lower) / max(upper - lower, 1e-6) when `bounds` is set, then NaN to 0, clipped to
// [0, 1], times 255, truncated.
void compose_rgb_into(const float* vals, int64_t h, int64_t w, int64_t c,
                      std::array<int64_t, 3> bands, std::optional<std::pair<double, double>> bounds,
                      const bool* nodata, uint8_t* out);

// Grey image of band 0 into out (h x w), stretched between the smallest and largest finite
// value outside `nodata` (0 and 1 when there is none).
void compose_grey_into(const float* vals, int64_t h, int64_t w, int64_t c, const bool* nodata,
                       uint8_t* out);

// (b1 - b0) / (b1 + b0 + 1e-8) into out (h x w), NaN where `nodata` is set. REQUIRES: c >= 2.
void ndvi_into(const float* vals, int64_t h, int64_t w, int64_t c, const bool* nodata, float* out);

// A colour table: n entries of 8-bit red, green, blue (the colour map's float table times
// 255.0, truncated).
struct ColorTable {
  std::span<const uint8_t> rgb;  // n * 3 bytes
  int64_t size() const { return static_cast<int64_t>(rgb.size() / 3); }
};

// Entry of the table for a value already normalised to [0, 1] (or NaN): x * n in float32,
// n taken as n - 1, truncated; negative values take entry 0. -1 for NaN.
int64_t color_index(float x, int64_t n);

// Colour-maps arr (h x w) with a clipping normalisation to [vmin, vmax] into out, row r at
// out + r * out_row_stride (bytes), 3 bytes a pixel; NaN pixels are black. A vmin above vmax
// is the ValueError of the normalisation; equal ends map everything to entry 0.
void colormap_into(const float* arr, int64_t h, int64_t w, const ColorTable& table, double vmin,
                   double vmax, uint8_t* out, int64_t out_row_stride);

}  // namespace zema::render
