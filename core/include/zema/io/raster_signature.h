// The metadata every frame of a series must share with the first: size, bands, sample type,
// CRS, geotransform, band names and no-data value. The NPY conversion and the folder loader
// compare frames with the same check, so a series that one accepts the other accepts too.
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zema/io/raster.h"

namespace zema::io {

struct RasterSignature {
  int64_t height = 0, width = 0, count = 0;
  std::string dtype;  // numpy's name of band 1's type
  std::optional<std::string> crs;
  std::array<double, 6> transform{};
  std::optional<double> nodata;  // band 1's
  // One per band: its description, else "B<number>".
  std::vector<std::string> band_names;
};

RasterSignature signature_of(const Raster& r);

// Both absent, both NaN, or equal.
bool same_nodata(const std::optional<double>& a, const std::optional<double>& b);

// The keys whose values differ, in the order height, width, count, dtype, crs, transform,
// band_names, then nodata when `with_nodata` (compared by same_nodata).
std::vector<std::string> differing_keys(const RasterSignature& a, const RasterSignature& b,
                                        bool with_nodata);

// Throws ValueError "<path>: metadata differs from the first TIFF: <keys, joined by ', '>"
// when `sig` differs from `first` in any key of differing_keys; first, ValueError "<path>: the
// pixel size is not a number ..." (or "the first TIFF's pixel size ...") when a geotransform
// holds a NaN, since such a frame differs even from an identical one.
void check_same_as_first(const std::string& path, const RasterSignature& sig,
                         const RasterSignature& first, bool with_nodata);

}  // namespace zema::io
