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
#include <span>
#include <string>
#include <utility>

#include "zema/base/json.h"

namespace zema::format {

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
