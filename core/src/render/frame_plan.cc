/*
 * Works out which source pixels a rendered picture samples and where that picture sits on a
 * canvas. render_grid turns a window into row and column index lists, while resample_nearest_into
 * builds such lists over a whole image and passes them to gather_grid_into for the copy.
 * fit_to_canvas is arithmetic alone.
 */
#include "zema/render/frame_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "zema/base/error.h"
#include "zema/render/overview_resample.h"
#include "zema/render/sample_grid.h"

namespace zema::render {

RenderGrid render_grid(int64_t width, int64_t height,
                       const std::optional<std::array<int64_t, 4>>& crop, int64_t max_dim) {
  RenderGrid g;
  if (crop) {
    g.x0 = (*crop)[0], g.y0 = (*crop)[1], g.x1 = (*crop)[2], g.y1 = (*crop)[3];
  } else {
    g.x1 = width, g.y1 = height;
  }
  // Each side is capped by itself, so 3000 x 1000 under a cap of 1600 becomes 1600 x 1000 and the
  // proportions change.
  g.rows = std::max<int64_t>(1, std::min(g.y1 - g.y0, max_dim));
  g.cols = std::max<int64_t>(1, std::min(g.x1 - g.x0, max_dim));
  // The window's end is exclusive, so the last index is one below it.
  g.row_idx = linspace_indices(g.y0, g.y1 - 1, g.rows);
  g.col_idx = linspace_indices(g.x0, g.x1 - 1, g.cols);
  return g;
}

void resample_nearest_into(const float* src, int64_t h, int64_t w, int64_t c, int64_t rows,
                           int64_t cols, float* out) {
  if (h < 1 || w < 1) throw ValueError("cannot resample an empty image");
  const auto r = linspace_indices(0, h - 1, rows);
  const auto k = linspace_indices(0, w - 1, cols);
  gather_grid_into(src, h, w, c, r, k, out);
}

CanvasFit fit_to_canvas(int64_t canvas_w, int64_t canvas_h, int64_t image_w, int64_t image_h) {
  if (image_w < 1 || image_h < 1) {
    throw ValueError("picture of " + std::to_string(image_w) + " x " + std::to_string(image_h) +
                     " pixels cannot be placed: render at least one pixel");
  }
  // A canvas side under 10 is replaced on its own: 10 x 9 becomes 10 x 600.
  const int64_t cw = canvas_w < 10 ? 800 : canvas_w;
  const int64_t ch = canvas_h < 10 ? 600 : canvas_h;
  CanvasFit f;
  f.scale = std::min(static_cast<double>(cw) / static_cast<double>(image_w),
                     static_cast<double>(ch) / static_cast<double>(image_h));
  f.width = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(image_w) * f.scale));
  f.height = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(image_h) * f.scale));
  // Rounds down for negatives too: -1 gives -1, where plain division gives 0.
  const auto floor_half = [](int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  f.x = floor_half(cw - f.width);
  f.y = floor_half(ch - f.height);
  return f;
}

}  // namespace zema::render
