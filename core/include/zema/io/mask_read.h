// Reads an external validity mask for the viewer: band 1 of any raster GDAL opens, resampled
// by nearest neighbour to the frame size (the file's extent and CRS are not consulted: its
// first row and column fall on the frame's), compared with the band's declared no-data value.
// Opens and closes the file per call; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zema::io {

// valid[r * w + c] = the resampled value differs from the declared no-data value, or from 0
// when the file declares none; with a NaN no-data value NaN cells are invalid. Values are
// compared in the band's own float type (float32 bands in float32), integers exactly.
// FileNotFoundError for a missing file, OSError with GDAL's message for anything GDAL refuses,
// ValueError for h or w below 1. REQUIRES: valid holds h * w elements.
void read_validity_mask_into(const std::string& path, int64_t h, int64_t w, bool* valid);

}  // namespace zema::io
