// Affine is the six-coefficient pixel-to-world geotransform of a dataset:
// x = a*col + b*row + c, y = d*col + e*row + f. It is an immutable value (no operation
// changes one in place), shared freely between records and threads without locking.
// No coefficient is validated: zeros, non-finite values and singular matrices are kept.
//
// Forms: the meta.json object {"a".."f"}, the list [a, b, c, d, e, f] and the GDAL
// geotransform (c, a, b, f, d, e). A bare list of six numbers is always in list order;
// GDAL order is used only by from_gdal and to_gdal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "zema/base/json.h"

namespace zema::format {

// How Affine::bounds turns a grid into (left, bottom, right, top); the system's callers keep
// the rule their results were first given by.
enum class BoundsRule {
  // rasterio's DatasetReader.bounds: with b = d = 0, (c, f + e*height, c + a*width, f) as
  // is, so a south-up grid has bottom above top and a < 0 puts right left of left; otherwise
  // the min and max over the four corners. The input probe reports this.
  kRasterio,
  // The min and max over the four corners (0, 0), (width, 0), (0, height), (width, height):
  // always ordered, rotation included. Tile and folder metadata, footprints, plan probes.
  kCorners,
  // The corners (0, 0) and (width, height) along a and e only, ordered; b and d are ignored.
  // The dataset's bounds and the cube host's.
  kDiagonal,
};

// What Affine::world_to_pixel returns for a world point.
enum class PixelRule {
  kFraction,  // the continuous position: pixel (i, j) spans [i, i + 1) x [j, j + 1)
  kFloor,     // the pixel that holds the point: kFraction rounded toward -infinity
  kCenter,    // kFraction - 0.5, so a pixel's centre falls on its whole index (chunk readers)
};

struct Affine {
  double a, b, c, d, e, f;

  // Reads "a".."f" in that order, each converted to double (a number or text holding one).
  // KeyError names the first missing key; further keys are ignored.
  static Affine from_object(const Json& obj);
  // Six values in list order. A JSON array, or a text whose characters are the values.
  // ValueError "too many values to unpack (expected 6)" or "need more than N values to
  // unpack" on a wrong count; TypeError when `values` cannot be iterated.
  static Affine from_iterable(const Json& values);
  static Affine from_list(std::span<const double> values);
  // Six values in GDAL order (c, a, b, f, d, e); same count errors as from_iterable.
  static Affine from_gdal(std::span<const double> gt);

  Json to_object() const;
  std::array<double, 6> to_list() const;
  std::array<double, 6> to_gdal() const;

  // (x, y) of pixel position (col, row).
  std::pair<double, double> map_pixel_to_world(double col, double row) const;
  // The geotransform of the sub-grid whose pixel (0, 0) is (col_off, row_off) of this one.
  Affine translate_pixel(double col_off, double row_off) const;

  // (left, bottom, right, top) of a grid of height x width pixels, by `rule`.
  std::array<double, 4> bounds(int64_t height, int64_t width, BoundsRule rule) const;
  // (col, row) of world point (x, y): (x - c) / a and (y - f) / e, then `rule`. This is the
  // inverse of an axis-aligned grid, written as a division so that a point on a pixel edge
  // lands in the same pixel for every caller; b and d are not inverted (callers treat a
  // rotated grid as axis-aligned). A zero a or e gives an infinity or NaN, not an error:
  // callers that refuse them check first.
  std::pair<double, double> world_to_pixel(double x, double y,
                                           PixelRule rule = PixelRule::kFraction) const;

  // "Affine(a=30.0, b=0.0, c=500.0, d=0.0, e=-30.0, f=900.0)".
  std::string repr() const;

  bool operator==(const Affine& other) const = default;
};

// ValueError "too many values to unpack (expected 6)" or "need more than N value(s) to
// unpack" unless `count` is 6. Shared with the bindings, which take values from iterators.
void check_affine_count(size_t count);

// The first rule that applies: null fails with ValueError "affine is None"; an object goes
// through from_object; a six-long array or text through from_iterable; anything else fails
// with TypeError "cannot coerce <type> to Affine". Errors of the constructor pass unchanged.
Affine coerce_affine(const Json& obj);

}  // namespace zema::format
