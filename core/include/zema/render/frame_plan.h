// What one viewer render samples and where its picture goes: the window and the decimated
// grid of a frame (or its crop), the nearest-neighbour resample of an in-memory image (the
// baked overview) onto such a grid, and the fit of a picture into the canvas. Plain values
// and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zema::render {

// The window of a render (ends exclusive) and the grid it is sampled on.
struct RenderGrid {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t cols = 0, rows = 0;             // max(1, min(side, max_dim)), each side on its own
  std::vector<int64_t> row_idx, col_idx;  // evenly spaced from the first to the last, halves even
};

// The grid of a `width` x `height` frame, or of `crop` (x0, y0, x1, y1) when given, with at
// most `max_dim` samples a side.
RenderGrid render_grid(int64_t width, int64_t height,
                       const std::optional<std::array<int64_t, 4>>& crop, int64_t max_dim);

// out (rows x cols x c) = src (h x w x c) at `rows` x `cols` evenly spaced positions over the
// whole image, nearest neighbour (the grid's rounding).
void resample_nearest_into(const float* src, int64_t h, int64_t w, int64_t c, int64_t rows,
                           int64_t cols, float* out);

// A picture of iw x ih fitted into the canvas, proportions kept, centred.
struct CanvasFit {
  double scale = 1.0;             // min(cw / iw, ch / ih)
  int64_t width = 0, height = 0;  // iw * scale, ih * scale, truncated, at least 1
  int64_t x = 0, y = 0;           // (cw - width) // 2, (ch - height) // 2
};

// A canvas side below 10 pixels (not laid out yet) counts as 800 wide, 600 high. A shown side
// is kept at 1 pixel at least, so an elongated picture still paints.
CanvasFit fit_to_canvas(int64_t canvas_w, int64_t canvas_h, int64_t image_w, int64_t image_h);

}  // namespace zema::render
