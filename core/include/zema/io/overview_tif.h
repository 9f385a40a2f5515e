// The GeoTIFF of a container's overview, written and read entirely in memory: GDAL's GTiff
// driver over a private /vsimem/ file that never outlives the call, so no temporary file
// is made and nothing is left behind on any path.
//
// The file: one float32 band per overview band, deflate, the overview's geotransform and
// CRS when given, no no-data value, and the rendered frame as the metadata item
// "ZEMA_T_IDX" (other readers ignore it). NaN is stored as 0.0 and infinities as the finite
// ends of the input's type.
// Reading opens the bytes with the GTiff driver alone and no sibling files, so a sidecar
// that is a VRT (or names other files) is refused instead of read through.
// Threads: each call and each OverviewTif is independent; separate ones may run at once.
#pragma once

#include <array>
#include <cfloat>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zema/format/zip_archive.h"

namespace zema::io {

// The metadata item holding the frame an overview shows.
inline constexpr const char* kOverviewFrameItem = "ZEMA_T_IDX";

struct OverviewTifOptions {
  // (a, b, c, d, e, f), x = a*col + b*row + c; none writes no georeferencing.
  std::optional<std::array<double, 6>> transform;
  // The CRS as WKT, already read with the caller's limits; none writes no CRS.
  std::optional<std::string> crs_wkt;
  // The frame recorded as kOverviewFrameItem; none records nothing.
  std::optional<int64_t> t_idx;
};

// Bytes of the GeoTIFF of an (h, w, c) array in C order. `inf_as` is the largest finite
// value of the caller's type (FLT_MAX for float32, 65504 for float16), which +inf becomes
// (-inf its negative). ValueError when the span does not hold h * w * c values or a side
// is empty or beyond GDAL's int sizes; OSError with GDAL's reason when GDAL fails.
std::string encode_overview_tif(std::span<const float> hwc, int64_t h, int64_t w, int64_t c,
                                const OverviewTifOptions& options, float inf_as = FLT_MAX);
// The same for float64 values: infinities become DBL_MAX's ends, which float32 holds as
// infinities again, as a cast from float64 does.
std::string encode_overview_tif(std::span<const double> hwc, int64_t h, int64_t w, int64_t c,
                                const OverviewTifOptions& options);

// An overview GeoTIFF opened from its bytes. It owns the bytes and the in-memory file.
class OverviewTif {
 public:
  // Opens `bytes` as a GeoTIFF. OSError with GDAL's reason when they are no GeoTIFF; a
  // raster whose rows x columns x bands x 4 bytes exceed `max_bytes` is a ValueError naming
  // its size and the remedy, before anything is read.
  OverviewTif(std::string bytes, uint64_t max_bytes);
  // The same over an entry's bytes as the container read them.
  OverviewTif(format::EntryBytes bytes, uint64_t max_bytes);
  ~OverviewTif();
  OverviewTif(const OverviewTif&) = delete;
  OverviewTif& operator=(const OverviewTif&) = delete;

  int64_t height() const { return h_; }
  int64_t width() const { return w_; }
  int64_t bands() const { return c_; }
  // (a, b, c, d, e, f); the identity when the file has no geotransform.
  const std::array<double, 6>& transform() const { return transform_; }
  // The recorded frame; none when the file records none. ValueError when the item is not
  // an integer.
  std::optional<int64_t> t_idx() const;

  // Every band as float32, (h, w, c) in C order, decoded on TBB's threads: float32 strips
  // of interleaved bands straight into place, any other layout through GDAL in bands of
  // block rows. REQUIRES: hwc.size() == h * w * c.
  void read_into(std::span<float> hwc) const;

 private:
  void open(char* data, size_t size, uint64_t max_bytes);
  bool read_strips(std::span<float> hwc) const;

  std::string text_;  // the bytes, held by one of these two
  format::EntryBytes buffer_;
  const char* data_ = nullptr;  // the bytes, whichever holds them
  size_t size_ = 0;
  std::string name_;    // the /vsimem/ file over the bytes
  void* ds_ = nullptr;  // GDALDatasetH
  int64_t h_ = 0, w_ = 0, c_ = 0;
  std::array<double, 6> transform_{1, 0, 0, 0, 1, 0};
};

}  // namespace zema::io
