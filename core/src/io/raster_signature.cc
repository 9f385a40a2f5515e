/*
 * Condenses a raster's metadata into a signature and checks that the files of a set agree with the
 * first one. signature_of collects the values, differing_keys names the fields that differ, and
 * check_same_as_first turns those names into a ValueError. The comparison is exact, with no
 * tolerance on the transform.
 */
#include "zema/io/raster_signature.h"

#include <algorithm>
#include <cmath>

#include "zema/base/error.h"
#include "zema/base/json.h"

namespace zema::io {

RasterSignature signature_of(const Raster& r) {
  RasterSignature s;
  s.height = r.height();
  s.width = r.width();
  s.count = r.count();
  // Band 1 stands for the whole file in dtype and nodata; without bands there is nothing to ask,
  // so fixed values are used.
  s.dtype = s.count > 0 ? r.band_type_name(1) : "uint8";
  s.crs = r.crs_text();
  s.transform = r.transform();
  s.nodata = s.count > 0 ? r.nodata(1) : std::nullopt;
  for (int b = 1; b <= s.count; ++b) {
    const std::string d = r.band_description(b);
    s.band_names.push_back(d.empty() ? std::string("B").append(std::to_string(b)) : d);
  }
  return s;
}

// Two absent values match, an absent and a present one do not, and NaN matches NaN, which plain ==
// would deny.
bool same_nodata(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  if (std::isnan(*a) && std::isnan(*b)) return true;
  return *a == *b;
}

std::vector<std::string> differing_keys(const RasterSignature& a, const RasterSignature& b,
                                        bool with_nodata) {
  std::vector<std::string> keys;
  if (a.height != b.height) keys.push_back("height");
  if (a.width != b.width) keys.push_back("width");
  if (a.count != b.count) keys.push_back("count");
  if (a.dtype != b.dtype) keys.push_back("dtype");
  if (a.crs != b.crs) keys.push_back("crs");
  if (a.transform != b.transform) keys.push_back("transform");
  if (a.band_names != b.band_names) keys.push_back("band_names");
  if (with_nodata && !same_nodata(a.nodata, b.nodata)) keys.push_back("nodata");
  return keys;
}

namespace {

// What is wrong with a geotransform holding a NaN, which no other one equals (itself
// included), or nothing.
std::optional<std::string> nan_transform(const std::array<double, 6>& t) {
  if (std::none_of(t.begin(), t.end(), [](double v) { return std::isnan(v); })) {
    return std::nullopt;
  }
  std::string text;
  for (double v : t) text += (text.empty() ? "" : ", ") + float_repr(v);
  // Elements 0 and 4 are the pixel width and height in the (a, b, c, d, e, f) order of
  // Raster::transform.
  const char* what = std::isnan(t[0]) || std::isnan(t[4])
                         ? "pixel size is not a number"
                         : "geotransform holds a value that is not a number";
  return std::string(what) + " (geotransform (" + text + ")); the frame's georeference is damaged";
}

}  // namespace

void check_same_as_first(const std::string& path, const RasterSignature& sig,
                         const RasterSignature& first, bool with_nodata) {
  // Both NaN checks must precede the comparison: a NaN differs even from itself, so a damaged
  // transform would otherwise be reported as a mere difference in "transform".
  if (const auto fault = nan_transform(sig.transform)) throw ValueError(path + ": the " + *fault);
  if (const auto fault = nan_transform(first.transform)) {
    throw ValueError(path + ": the first TIFF's " + *fault);
  }
  const auto keys = differing_keys(sig, first, with_nodata);
  if (keys.empty()) return;
  std::string list;
  for (const auto& k : keys) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  throw ValueError(path + ": metadata differs from the first TIFF: " + list);
}

}  // namespace zema::io
