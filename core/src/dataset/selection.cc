/*
 * Turns a window, bbox, rowcol or latlng selector into a pixel rectangle or a single pixel.
 * resolve_spatial checks that at most one selector is set, then hands a bbox to
 * bbox_to_pixel_window and a point to resolve_point, which goes on to world_to_pixel for map
 * coordinates. Conversions from double to int64 go through to_index, so NaN, infinity and
 * out-of-range values raise errors instead of reaching an undefined cast. The bbox path clips to
 * the grid, while windows and points may come back negative or past its edge.
 */
#include "zema/dataset/selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::dataset {
namespace {

// Python's unpacking of a sequence into exactly `n` names.
void check_unpack(const std::vector<double>& values, size_t n) {
  if (values.size() > n)
    throw ValueError(fmt::format("too many values to unpack (expected {})", n));
  if (values.size() < n) {
    throw ValueError(
        fmt::format("not enough values to unpack (expected {}, got {})", n, values.size()));
  }
}

// Expects a value already truncated or floored. The limits are uneven because -2^63 is itself an
// int64 and passes, while 2^63 is not.
int64_t to_index(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  // 2^63 is exact in double; anything at or beyond it has no int64.
  if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) {
    throw OverflowError(fmt::format("{} does not fit a pixel index", float_repr(x)));
  }
  return static_cast<int64_t>(x);
}

// int(x): toward zero.
int64_t trunc_index(double x) { return to_index(std::trunc(x)); }
// The pixel holding a fractional position: pixel i spans [i, i + 1) from its upper-left
// corner, the anchor the writer stores.
int64_t floor_index(double x) { return to_index(std::floor(x)); }

// The lookups divide by a and e, and Python's float division refuses a zero.
void check_divisors(const format::Affine& t) {
  if (t.a == 0.0 || t.e == 0.0) throw ZeroDivisionError("float division by zero");
}

// The returned reference points into meta and must not outlive it.
const format::Affine& transform_or(const format::Meta& meta, const char* keyword) {
  if (!meta.transform) {
    throw CoordinateError(fmt::format("dataset has no transform; {}= unavailable", keyword));
  }
  return *meta.transform;
}

std::string tuple_text(const std::vector<double>& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += float_repr(values[i]);
  }
  return out + ")";
}

}  // namespace

PixelRect resolve_spatial(const format::Meta& meta, const SpatialSelector& where) {
  // Counted before the values are looked at, so two selectors are refused even when one of them is
  // malformed.
  const int given = where.window.has_value() + where.bbox.has_value() + where.rowcol.has_value() +
                    where.latlng.has_value();
  if (given > 1) {
    throw ValueError("Provide at most one spatial selector (window=, bbox=, rowcol=, or latlng=).");
  }
  // Read before the selector is examined, so a dataset without a y or x axis fails here even for
  // rowcol=, which needs no size.
  const int64_t height = meta.height();
  const int64_t width = meta.width();
  if (where.window) {
    const std::vector<double>& w = *where.window;
    check_unpack(w, 4);
    // The input order is column, row, width, height: (5, 10, 20, 30) becomes row 10, column 5,
    // height 30, width 20. Negative sizes pass through here and are refused by plan_extract.
    return {trunc_index(w[1]), trunc_index(w[0]), trunc_index(w[3]), trunc_index(w[2]), false};
  }
  if (where.bbox) return bbox_to_pixel_window(meta, *where.bbox, where.bbox_text);
  if (where.rowcol || where.latlng) {
    const auto [row, col] = resolve_point(meta, where.rowcol, where.latlng);
    return {row, col, 1, 1, true};
  }
  return {0, 0, height, width, false};
}

std::pair<int64_t, int64_t> resolve_point(const format::Meta& meta,
                                          const std::optional<std::vector<double>>& rowcol,
                                          const std::optional<std::vector<double>>& latlng) {
  if (rowcol.has_value() == latlng.has_value()) {
    throw ValueError("Provide exactly one of rowcol= or latlng=.");
  }
  if (rowcol) {
    // A lower limit alone: items after the second are ignored, whereas latlng= must have exactly
    // two.
    if (rowcol->size() < 2) {
      throw IndexError(fmt::format("rowcol= needs two items (row, col), got {}", rowcol->size()));
    }
    return {trunc_index((*rowcol)[0]), trunc_index((*rowcol)[1])};
  }
  check_unpack(*latlng, 2);
  return world_to_pixel(transform_or(meta, "latlng"), (*latlng)[0], (*latlng)[1]);
}

std::pair<int64_t, int64_t> world_to_pixel(const format::Affine& t, double x, double y) {
  check_divisors(t);
  // The transform yields column first and the return swaps the pair. With a 10, c 100, e -10 and f
  // 900, the point (205, 795) gives 10.5 for both, floored to 10.
  const auto [col, row] = t.world_to_pixel(x, y, format::PixelRule::kFloor);
  return {to_index(row), to_index(col)};
}

PixelRect bbox_to_pixel_window(const format::Meta& meta, const std::vector<double>& bbox,
                               const std::string& bbox_text) {
  // Looked up before unpacking, so a malformed bbox on a dataset without a transform reports the
  // transform.
  const format::Affine& t = transform_or(meta, "bbox");
  check_unpack(bbox, 4);
  const double min_lon = bbox[0], min_lat = bbox[1], max_lon = bbox[2], max_lat = bbox[3];
  // Edges ordered first, so a grid with e > 0 (or a < 0) keeps every row (column) the box
  // covers; the far edge gets one more pixel even when it falls on a pixel boundary.
  check_divisors(t);
  const auto [c0, r0] = t.world_to_pixel(min_lon, max_lat);
  const auto [c1, r1] = t.world_to_pixel(max_lon, min_lat);
  // On 10-unit pixels with the corner at (100, 900), the box (205, 545, 395, 795) spans columns
  // 10.5 to 29.5 and rows 10.5 to 35.5. Flooring and the increment below make that [10, 30) and
  // [10, 36), so 26 rows by 20 columns.
  int64_t col_min = floor_index(std::min(c0, c1));
  int64_t col_max = floor_index(std::max(c0, c1));
  int64_t row_min = floor_index(std::min(r0, r1));
  int64_t row_max = floor_index(std::max(r0, r1));
  if (col_max == INT64_MAX || row_max == INT64_MAX) {
    throw OverflowError("bbox reaches past the largest pixel index");
  }
  ++col_max;
  ++row_max;
  const int64_t height = meta.height();
  const int64_t width = meta.width();
  // The inner max keeps the bounds in order, which std::clamp requires. A box wholly outside has
  // both ends clamped to the same edge, and the test below then refuses it as empty.
  row_min = std::clamp<int64_t>(row_min, 0, std::max<int64_t>(height, 0));
  row_max = std::clamp<int64_t>(row_max, 0, std::max<int64_t>(height, 0));
  col_min = std::clamp<int64_t>(col_min, 0, std::max<int64_t>(width, 0));
  col_max = std::clamp<int64_t>(col_max, 0, std::max<int64_t>(width, 0));
  if (row_max <= row_min || col_max <= col_min) {
    throw CoordinateError(fmt::format("bbox {} maps to empty pixel region",
                                      bbox_text.empty() ? tuple_text(bbox) : bbox_text));
  }
  return {row_min, col_min, row_max - row_min, col_max - col_min, false};
}

}  // namespace zema::dataset
