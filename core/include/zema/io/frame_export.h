// Frame export: writes one decoded (h, w, c) float32 frame as a compressed GeoTIFF,
// and gives the pixel-centre axes that array libraries label a frame's rows and columns with.
// Stateless; separate calls may run on separate threads (each opens its own GDAL file).
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zema/format/affine.h"

namespace zema::io {

struct FrameTifOptions {
  // The CRS as WKT; nullopt (the default) or "" writes none. Unreadable WKT is a ValueError.
  std::optional<std::string> crs_wkt;
  // The pixel-to-world geotransform; nullopt (the default) writes none.
  std::optional<format::Affine> transform;
  // numpy's name of the pixel type: "uint8", "int16", "uint16", "int32", "uint32" (values
  // clipped to the type's range and rounded to nearest, halves to even), "float32" (the
  // default) or "float64" (values as they are). Any other name is a ValueError.
  std::string out_dtype = "float32";
  // One description per band; empty (the default) writes none.
  std::vector<std::string> band_names;
  // The no-data value NaN pixels are written as and every band declares. nullopt (the
  // default): float types keep NaN and declare NaN; integer types write NaN as 0 and declare
  // nothing. It must be a value of the pixel type.
  std::optional<double> nodata;
  // GDAL's COMPRESS value: "DEFLATE" (the default), "LZW" or "NONE".
  std::string compress = "DEFLATE";
  // GDAL's PREDICTOR: 0 (the default) sets none, 2 is horizontal differencing; 1 and 3 are
  // GDAL's own. Anything else is a ValueError.
  int predictor = 0;
  // True writes BigTIFF whatever the size; false lets GDAL choose (BIGTIFF=IF_SAFER).
  bool bigtiff = false;
  // True reads crs_wkt as any CRS text GDAL takes without reading a file or the network
  // ("EPSG:32633", WKT, PROJ strings); false accepts WKT only.
  bool crs_user_input = false;
  // Threads compressing the strips; 0 (the default) takes as many as the calling task arena
  // allows. The file's bytes are the same for every count.
  int threads = 0;
};

// The accepted out_dtype names, in the order error messages list them.
const std::vector<std::string>& frame_tif_dtypes();

// The range an integer out_dtype clips values to, (lowest, highest); none for the float types
// and for names that are no pixel type.
std::optional<std::pair<double, double>> integer_pixel_range(const std::string& out_dtype);

// Writes `frame`, h rows x w columns x c interleaved bands, to a GeoTIFF at `path`, replacing
// a file there. Every argument is checked before the file is made (ValueError naming the
// value); a missing parent folder is FileNotFoundError, a GDAL failure OSError with GDAL's
// reason. The file is written as a format::TemporarySibling of `path` and renamed over it once
// complete, so a failure leaves a file already at `path` as it was and removes the partial
// one, and the next export of `path` removes what a killed one left.
// REQUIRES: frame holds h * w * c values.
void save_frame_as_tif(std::span<const float> frame, int64_t h, int64_t w, int64_t c,
                       const std::string& path, const FrameTifOptions& options = {});

// Starts save_frame_as_tif on a thread of its own and returns at once; the future's get()
// returns once the file is complete and rethrows the write's error. Threads 0 resolves to
// the calling task arena's count here, so the write compresses as the caller would.
// REQUIRES: frame stays valid and unchanged until the future is ready.
std::future<void> start_save_frame_as_tif(std::span<const float> frame, int64_t h, int64_t w,
                                          int64_t c, std::string path,
                                          FrameTifOptions options = {});

// World x of each column's centre along the first row: (col + 0.5, 0.5) through `t`.
std::vector<double> column_centres(const format::Affine& t, int64_t cols);
// World y of each row's centre along the first column: (0.5, row + 0.5) through `t`.
std::vector<double> row_centres(const format::Affine& t, int64_t rows);

}  // namespace zema::io
