/*
 * Converts pointer positions on the canvas into image pixels and crop rectangles, and moves a
 * selection along a list of observation times. A position first loses the placement's offset and
 * scale, then is mapped through the rendered view, whose samples may each span several image
 * pixels. Results are truncated toward zero and checked against or clamped to the full image, not
 * the shown view.
 */
#include "zema/render/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zema/base/env.h"
#include "zema/base/error.h"

namespace zema::render {
namespace {

// int() of a float, with Python's errors for values no integer holds.
int64_t trunc_int(double v) {
  // Both checks come before the cast, since converting NaN or infinity to an integer is undefined
  // in C++.
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
  // Just under 2^63, about 9.223e18, so the clamped value fits in int64_t.
  constexpr double kLimit = 9.2e18;
  return static_cast<int64_t>(std::trunc(std::clamp(v, -kLimit, kLimit)));
}

double divide(double a, double b) {
  // Floating-point division would quietly give infinity or NaN here, so zero is refused first.
  if (b == 0.0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

double to_image_x(double x, const Placement& p) { return divide(x - p.offset_x, p.scale); }
double to_image_y(double y, const Placement& p) { return divide(y - p.offset_y, p.scale); }

}  // namespace

std::optional<Pixel> pick_pixel(double x, double y, const Placement& placement,
                                const std::optional<RenderedView>& view, int64_t width,
                                int64_t height) {
  // Computed before the view is looked at, so a zero scale throws even when nothing has been
  // rendered.
  const double u = to_image_x(x, placement);
  const double v = to_image_y(y, placement);
  Pixel px;
  if (view) {
    // Multiplied before dividing, as the click handler's expression groups it.
    px.col = trunc_int(view->x0 + u * static_cast<double>(view->x1 - view->x0) /
                                      static_cast<double>(std::max<int64_t>(1, view->cols)));
    px.row = trunc_int(view->y0 + v * static_cast<double>(view->y1 - view->y0) /
                                      static_cast<double>(std::max<int64_t>(1, view->rows)));
  } else {
    px.col = trunc_int(u);
    px.row = trunc_int(v);
  }
  if (px.col < 0 || px.col >= width || px.row < 0 || px.row >= height) return std::nullopt;
  return px;
}

Crop crop_from_drag(double px, double py, double qx, double qy, const Placement& placement,
                    const std::optional<RenderedView>& view, int64_t width, int64_t height) {
  const double left = std::min(px, qx), right = std::max(px, qx);
  const double top = std::min(py, qy), bottom = std::max(py, qy);
  Crop crop;
  // The size test is in canvas units and precedes the divisions, so a short drag returns the
  // default crop even at zero scale.
  if (right - left < 10 || bottom - top < 10 || !view) return crop;
  const double sx = static_cast<double>(view->x1 - view->x0) /
                    static_cast<double>(std::max<int64_t>(1, view->cols));
  const double sy = static_cast<double>(view->y1 - view->y0) /
                    static_cast<double>(std::max<int64_t>(1, view->rows));
  PixelRect& r = crop.rect;
  // The start is only held at 0 or above and the end only at the image size or below, so a drag
  // wholly outside leaves the end at or before the start, which yields kEmpty.
  r.col0 = std::max<int64_t>(0, trunc_int(view->x0 + to_image_x(left, placement) * sx));
  r.row0 = std::max<int64_t>(0, trunc_int(view->y0 + to_image_y(top, placement) * sy));
  r.col1 = std::min<int64_t>(width, trunc_int(view->x0 + to_image_x(right, placement) * sx));
  r.row1 = std::min<int64_t>(height, trunc_int(view->y0 + to_image_y(bottom, placement) * sy));
  crop.verdict = r.col1 <= r.col0 || r.row1 <= r.row0 ? CropVerdict::kEmpty : CropVerdict::kApplied;
  return crop;
}

size_t nearest_observation(std::span<const double> times, double value) {
  size_t best = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    // The strict comparison keeps the earlier index on a tie: 50 between 0 and 100 selects index
    // 0.
    if (std::abs(times[i] - value) < std::abs(times[best] - value)) best = i;
  }
  return best;
}

size_t step_observation(std::span<const double> times, double value, int64_t step) {
  const int64_t last = static_cast<int64_t>(times.size()) - 1;
  const int64_t anchor = static_cast<int64_t>(nearest_observation(times, value));
  // Clamped before adding, so a huge step cannot overflow.
  const int64_t room_up = last - anchor, room_down = -anchor;
  // With three times and anchor 1, the step is held to -1..1, so the result stays within 0..2.
  return static_cast<size_t>(anchor + std::clamp(step, room_down, room_up));
}

int64_t viewer_count_setting(std::string_view name, int64_t fallback) {
  // The floor of 1 applies to the fallback as well as to a value read from the environment.
  return std::max<int64_t>(1, env_int(name, fallback));
}

}  // namespace zema::render
