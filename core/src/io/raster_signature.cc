#include "zema/io/raster_signature.h"

#include <cmath>

#include "zema/base/error.h"

namespace zema::io {

RasterSignature signature_of(const Raster& r) {
  RasterSignature s;
  s.height = r.height();
  s.width = r.width();
  s.count = r.count();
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

void check_same_as_first(const std::string& path, const RasterSignature& sig,
                         const RasterSignature& first, bool with_nodata) {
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
