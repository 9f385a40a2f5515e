/*
 * Sizes a vertical colour bar, draws its gradient and pastes a finished bar beside a colour-mapped
 * frame. The composer takes its geometry from colorbar_layout, so callers must size the output
 * from the same layout.
 */
#include "zema/render/colorbar.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zema/base/error.h"

namespace zema::render {

int64_t colorbar_bucket(int64_t height) {
  // nearbyint rounds halves to even, as Python's round does.
  const auto k = static_cast<int64_t>(std::nearbyint(static_cast<double>(height) / 32.0));
  // Height 80 gives 2.5, rounded to 2 and so 64; 112 gives 3.5, rounded to 4 and so 128.
  return std::max<int64_t>(64, 32 * k);
}

int64_t colorbar_strip_width(int64_t bucket) {
  return std::max<int64_t>(12, static_cast<int64_t>(static_cast<double>(bucket) * 0.03));
}

int64_t colorbar_gap(int64_t width) {
  return std::max<int64_t>(4, static_cast<int64_t>(static_cast<double>(width) * 0.01));
}

ColorbarLayout colorbar_layout(int64_t frame_w, int64_t frame_h, int64_t bar_w, int64_t bar_h) {
  ColorbarLayout l;
  l.bar_x = frame_w + colorbar_gap(frame_w);
  l.out_w = l.bar_x + bar_w;
  l.out_h = std::max(frame_h, bar_h);
  // An odd difference puts the spare row below the bar: 101 - 96 = 5 leaves 2 above and 3 below.
  l.bar_y = (l.out_h - bar_h) / 2;
  return l;
}

void colorbar_strip_into(const ColorTable& table, int64_t bucket, int64_t strip_width,
                         uint8_t* out) {
  const int64_t n = table.size();
  if (n < 1) throw ValueError("colour table is empty: pass at least one colour");
  if (bucket < 1 || strip_width < 0) throw ValueError("colour bar size must be positive");
  const int64_t width = strip_width + kColorbarTextWidth;
  // Clears the text area too, which stays black here.
  std::memset(out, 0, static_cast<size_t>(bucket * width * 3));
  // numpy.linspace(1.0, 0.0, bucket): i * step + start in double, the last value exact.
  const double step = bucket > 1 ? -1.0 / static_cast<double>(bucket - 1) : 0.0;
  for (int64_t r = 0; r < bucket; ++r) {
    double g = static_cast<double>(r) * step + 1.0;
    if (r == bucket - 1 && bucket > 1) g = 0.0;
    // Row 0 has g = 1 and takes the last colour; the bottom row takes the first.
    const int64_t i = color_index(static_cast<float>(g), n);
    uint8_t* row = out + r * width * 3;
    for (int64_t col = 0; col < strip_width; ++col) {
      std::memcpy(row + col * 3, table.rgb.data() + i * 3, 3);
    }
  }
}

void compose_with_colorbar_into(const float* arr, int64_t h, int64_t w, const ColorTable& table,
                                double vmin, double vmax, const uint8_t* bar, int64_t bar_h,
                                int64_t bar_w, uint8_t* out) {
  const ColorbarLayout l = colorbar_layout(w, h, bar_w, bar_h);
  const int64_t stride = l.out_w * 3;
  std::memset(out, 0, static_cast<size_t>(l.out_h * stride));
  // The stride of the wider output keeps each frame row clear of the gap and bar. The frame starts
  // at row 0 even when the bar is taller.
  colormap_into(arr, h, w, table, vmin, vmax, out, stride);
  for (int64_t r = 0; r < bar_h; ++r) {
    std::memcpy(out + (l.bar_y + r) * stride + l.bar_x * 3, bar + r * bar_w * 3,
                static_cast<size_t>(bar_w * 3));
  }
}

}  // namespace zema::render
