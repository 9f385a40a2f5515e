// View geometry of the desktop viewer: where the rendered image sits on the canvas, how a
// canvas point maps back to a pixel of the full image, the crop a rubber-band drag selects,
// and the observation a time step starts from. Plain values and stateless functions; safe
// from any thread.
//
// Every integer here is taken the way the viewer's Python takes int() of a float: truncated
// toward zero, so a point less than one pixel left of the image still lands on column 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zema::render {

// Placement of the rendered image on the canvas.
struct Placement {
  double scale = 1.0;    // canvas pixels per rendered pixel; must not be 0
  double offset_x = 0;   // canvas position of the image's top-left corner
  double offset_y = 0;
};

// What the last render showed: a region of the full image (ends exclusive) drawn on a grid
// of `cols` x `rows` samples.
struct RenderedView {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t cols = 0, rows = 0;
};

// A pixel window of the full image, ends exclusive.
struct PixelRect {
  int64_t col0 = 0, row0 = 0, col1 = 0, row1 = 0;
  bool operator==(const PixelRect&) const = default;
};

struct Pixel {
  int64_t row = 0, col = 0;
  bool operator==(const Pixel&) const = default;
};

// The full-image pixel under canvas point (x, y), or nullopt when it lies outside the
// `width` x `height` image. Without a view (nothing rendered yet) the rendered-image
// coordinates are taken as pixels. Throws ZeroDivisionError for a zero scale.
std::optional<Pixel> pick_pixel(double x, double y, const Placement& placement,
                                const std::optional<RenderedView>& view, int64_t width,
                                int64_t height);

enum class CropVerdict {
  kIgnored,  // under 10 canvas pixels wide or high, or nothing rendered: no message
  kEmpty,    // maps to no pixel: the viewer says "Invalid crop region."
  kApplied,  // `rect` is the new crop
};

struct Crop {
  CropVerdict verdict = CropVerdict::kIgnored;
  PixelRect rect;
};

// The crop that a drag from canvas point (px, py) to (qx, qy) selects, in either direction.
// The rectangle goes through the shown view and is clamped to the full image only, so a drag
// into the canvas margin reaches past the shown crop. Throws ZeroDivisionError for a zero
// scale.
Crop crop_from_drag(double px, double py, double qx, double qy, const Placement& placement,
                    const std::optional<RenderedView>& view, int64_t width, int64_t height);

// Index of the observation nearest to `value` (the lowest index among equal distances).
// REQUIRES: `times` is not empty.
size_t nearest_observation(std::span<const double> times, double value);

// The observation `step` places from the nearest one, clamped to the list: no wrap-around.
// REQUIRES: `times` is not empty.
size_t step_observation(std::span<const double> times, double value, int64_t step);

// A count setting of the viewer from environment variable `name`: the integer it holds
// (zema::env_int's reading and errors), `fallback` when unset, raised to at least 1.
int64_t viewer_count_setting(std::string_view name, int64_t fallback);

}  // namespace zema::render
