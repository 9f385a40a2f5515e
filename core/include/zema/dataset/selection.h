// Where a read of a dataset looks: a caller's spatial selector -- a pixel window, a world
// bounding box, a pixel (row, col) or a world point -- turned into a pixel rectangle of the
// dataset's grid. World selectors go through the metadata's geotransform, using only its scale
// and offset terms (a, c, e, f). Nothing here checks that the rectangle lies inside the grid:
// the callers decide what reaching outside it means.
// Stateless functions over a Meta the caller owns; safe from any thread as far as the Meta is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zema/format/meta.h"

namespace zema::dataset {

// At most one of the four is set. The values are the caller's items converted to numbers, in
// the caller's order, so the unpacking rules see their count.
struct SpatialSelector {
  std::optional<std::vector<double>> window;  // (col_off, row_off, width, height), pixels
  std::optional<std::vector<double>> bbox;    // (west, south, east, north), world units
  std::optional<std::vector<double>> rowcol;  // (row, col); later items are ignored
  std::optional<std::vector<double>> latlng;  // (x, y): longitude or easting first
  // The caller's bbox as Python prints it, for the empty-region message; empty: the values
  // printed as a tuple of floats.
  std::string bbox_text;
};

// A pixel rectangle of the grid; height and width are 1 for a point.
struct PixelRect {
  int64_t row_off = 0, col_off = 0, height = 0, width = 0;
  bool is_point = false;
  bool operator==(const PixelRect&) const = default;
};

// The selector's rectangle; the whole grid without one. Throws ValueError "Provide at most
// one spatial selector (window=, bbox=, rowcol=, or latlng=)." for two or more, reads the
// grid's height and width first whatever is given (their errors pass), and a window's values
// are truncated toward zero without any range, sign or size check.
PixelRect resolve_spatial(const format::Meta& meta, const SpatialSelector& where);

// The pixel (row, col) of exactly one of `rowcol` (truncated toward zero) and `latlng` (the
// pixel that holds the point: floor((x - c) / a), floor((y - f) / e)). ValueError "Provide exactly one of rowcol= or
// latlng=." otherwise; CoordinateError "dataset has no transform; latlng= unavailable".
std::pair<int64_t, int64_t> resolve_point(const format::Meta& meta,
                                          const std::optional<std::vector<double>>& rowcol,
                                          const std::optional<std::vector<double>>& latlng);

// The pixel holding world point (x, y) under `transform`, as resolve_point's latlng= finds
// it (its errors but the missing transform).
std::pair<int64_t, int64_t> world_to_pixel(const format::Affine& transform, double x, double y);

// The pixels a world box covers, clamped to the grid: from the pixel holding its near edges
// to the one holding its far edges, plus one, whatever the signs of a and e. CoordinateError "dataset has no transform; bbox=
// unavailable", and "bbox <text> maps to empty pixel region" when nothing of the grid is left.
PixelRect bbox_to_pixel_window(const format::Meta& meta, const std::vector<double>& bbox,
                               const std::string& bbox_text = {});

}  // namespace zema::dataset
