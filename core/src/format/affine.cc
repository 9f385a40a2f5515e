/*
 * Builds six-coefficient affine transforms from JSON values or number lists, writes them back out,
 * and uses them to map between pixel and world coordinates. coerce_affine picks the constructor
 * that suits a JSON value: objects are read by key, arrays and strings by order. The ordered paths
 * meet in check_affine_count, whose errors are worded like Python's unpacking errors. Extents and
 * the inverse mapping depend on a rule chosen by the caller.
 */
#include "zema/format/affine.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "zema/base/error.h"
#include "zema/format/records.h"

namespace zema::format {
namespace {

// The order matches the Affine fields, since from_object fills them by index.
constexpr const char* kKeys[6] = {"a", "b", "c", "d", "e", "f"};

// The elements a Python iteration of `v` would give: array elements, the characters of a
// text (by code point), the keys of an object. Stops after `limit` elements.
std::vector<Json> elements(const Json& v, size_t limit) {
  std::vector<Json> out;
  if (v.is_array()) {
    for (const Json& e : v) {
      if (out.size() == limit) break;
      out.push_back(e);
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size() && out.size() < limit;) {
      // UTF-8 continuation bytes have 10 as their top bits, so this loop keeps a multi-byte
      // character in one element.
      size_t j = i + 1;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (out.size() == limit) break;
      out.emplace_back(k);
    }
  } else {
    throw TypeError("'" + json_type_name(v) + "' object is not iterable");
  }
  return out;
}

// Up to seven values converted to double as they are taken, the way unpacking pulls them.
std::vector<double> take_values(const Json& v) {
  std::vector<double> out;
  // Seven elements are enough to tell "too many" from exactly six. Conversion happens before the
  // count is checked, so an element that convert_double rejects is reported ahead of a wrong
  // length.
  for (const Json& e : elements(v, 7)) out.push_back(convert_double(e));
  return out;
}

// Counts a string in code points rather than bytes and stops at 7, which is enough for a
// comparison with 6.
size_t python_length(const Json& v) {
  if (v.is_string()) return elements(v, 7).size();
  return v.size();
}

}  // namespace

void check_affine_count(size_t count) {
  if (count > 6) throw ValueError("too many values to unpack (expected 6)");
  if (count < 6) {
    throw ValueError("need more than " + std::to_string(count) +
                     (count == 1 ? " value to unpack" : " values to unpack"));
  }
}

// Keys are read from a to f, so the first one missing or failing to convert decides the error.
// Other keys are ignored.
Affine Affine::from_object(const Json& obj) {
  if (!obj.is_object()) {
    throw TypeError("Affine.from_object expects a mapping with keys 'a' to 'f', got " +
                    json_type_name(obj));
  }
  double v[6];
  for (int i = 0; i < 6; ++i) {
    auto it = obj.find(kKeys[i]);
    if (it == obj.end()) throw KeyError(kKeys[i]);
    v[i] = convert_double(*it);
  }
  return Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

Affine Affine::from_iterable(const Json& values) {
  std::vector<double> v = take_values(values);
  return from_list(v);
}

Affine Affine::from_list(std::span<const double> v) {
  check_affine_count(v.size());
  return Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// The GDAL order puts each offset before its two factors: 100, 10, 0, 200, 0, -10 becomes a=10,
// b=0, c=100, d=0, e=-10, f=200. to_gdal reverses this.
Affine Affine::from_gdal(std::span<const double> gt) {
  check_affine_count(gt.size());
  return Affine{gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

Json Affine::to_object() const {
  Json out = Json::object();
  out["a"] = a;
  out["b"] = b;
  out["c"] = c;
  out["d"] = d;
  out["e"] = e;
  out["f"] = f;
  return out;
}

std::array<double, 6> Affine::to_list() const { return {a, b, c, d, e, f}; }

std::array<double, 6> Affine::to_gdal() const { return {c, a, b, f, d, e}; }

std::pair<double, double> Affine::map_pixel_to_world(double col, double row) const {
  return {(a * col + b * row) + c, (d * col + e * row) + f};
}

// Moves the origin so that pixel (0, 0) of the result lies where (col_off, row_off) lay before.
// With a=10, c=100 and no rotation, an offset of 2 columns makes c 120.
Affine Affine::translate_pixel(double col_off, double row_off) const {
  return Affine{a, b, (c + a * col_off) + b * row_off, d, e, (f + d * col_off) + e * row_off};
}

// Takes the height before the width and returns left, bottom, right, top. kDiagonal uses only two
// opposite corners and leaves b and d out; the other rules look at all four corners, apart from
// the unrotated kRasterio case.
std::array<double, 4> Affine::bounds(int64_t height, int64_t width, BoundsRule rule) const {
  const double W = static_cast<double>(width), H = static_cast<double>(height);
  // Corners (0, 0) and (width, height) along a and e alone.
  const double x0 = c, x1 = c + a * W, y0 = f, y1 = f + e * H;
  if (rule == BoundsRule::kDiagonal) {
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  }
  // Returned unsorted: c=100, a=10, f=200, e=-10 with width 4 and height 3 gives 100, 170, 140,
  // 200, but a positive e puts the larger y second.
  if (rule == BoundsRule::kRasterio && b == 0.0 && d == 0.0) return {x0, y1, x1, y0};
  // The first of equal extremes wins, so the corner order belongs to the rule (rasterio's
  // for kRasterio). Corner (0, 0) is (c, f) itself, as rasterio takes it.
  using Point = std::pair<double, double>;
  const Point at_00{c, f};
  const Point at_w0 = map_pixel_to_world(W, 0);
  const Point at_0h = map_pixel_to_world(0, H);
  const Point at_wh = map_pixel_to_world(W, H);
  const std::array<Point, 4> corners = rule == BoundsRule::kRasterio
                                           ? std::array<Point, 4>{at_00, at_0h, at_wh, at_w0}
                                           : std::array<Point, 4>{at_00, at_w0, at_0h, at_wh};
  double xs[4], ys[4];
  for (int i = 0; i < 4; ++i) std::tie(xs[i], ys[i]) = corners[i];
  // Which equal extreme wins can show in the result, because 0.0 and -0.0 compare equal yet print
  // differently.
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
          *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
}

// Uses only the offsets and the factors a and e. With a=10, c=100, e=-10, f=200, the point (125,
// 175) is 2.5, 2.5 as a fraction, 2, 2 after kFloor and 2.0, 2.0 under kCenter, which counts from
// pixel centres.
std::pair<double, double> Affine::world_to_pixel(double x, double y, PixelRule rule) const {
  const double col = (x - c) / a, row = (y - f) / e;
  switch (rule) {
    case PixelRule::kFloor:
      return {std::floor(col), std::floor(row)};
    case PixelRule::kCenter:
      return {col - 0.5, row - 0.5};
    case PixelRule::kFraction:
      break;
  }
  return {col, row};
}

std::string Affine::repr() const {
  return "Affine(a=" + float_repr(a) + ", b=" + float_repr(b) + ", c=" + float_repr(c) +
         ", d=" + float_repr(d) + ", e=" + float_repr(e) + ", f=" + float_repr(f) + ")";
}

Affine coerce_affine(const Json& obj) {
  if (obj.is_null()) throw ValueError("affine is None");
  if (obj.is_object()) return Affine::from_object(obj);
  // Checking the length here turns a wrong count into the general TypeError below, not the
  // ValueError that from_iterable would throw.
  if ((obj.is_array() || obj.is_string()) && python_length(obj) == 6) {
    return Affine::from_iterable(obj);
  }
  throw TypeError("cannot coerce " + json_type_name(obj) + " to Affine");
}

}  // namespace zema::format
