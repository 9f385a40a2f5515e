// Raster is one open GDAL raster file (a GeoTIFF frame or band asset), read-only. It owns its
// GDAL dataset handle and closes it on destruction. One Raster is used by one thread at a
// time; separate Rasters, even of the same file, may be read on separate threads, so worker
// threads open their own.
//
// GDAL errors become zema errors: a missing file is FileNotFoundError, any other failure of
// GDAL an OSError carrying GDAL's message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zema::io {

// Registers GDAL's drivers once per process and routes GDAL's messages away from stderr.
// Every entry point of core/io calls it; safe from any thread.
void ensure_gdal();

// numpy's name of a GDAL data type ("uint8", "int16", "float32", "complex64", ...).
std::string numpy_type_name(int gdal_type);

class Raster {
 public:
  // Opens `path` read-only as a raster. FileNotFoundError when the file does not exist.
  explicit Raster(const std::string& path);
  ~Raster();
  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;

  int64_t height() const;
  int64_t width() const;
  int64_t count() const;
  // The band accessors below take a 1-based `band` and throw IndexError naming the path for
  // a band the file lacks (a netCDF file of several variables opens with none).
  // GDAL data type of band `band` (1-based).
  int band_type(int band) const;
  // numpy's name of band `band`'s data type.
  std::string band_type_name(int band) const { return numpy_type_name(band_type(band)); }
  // The band's description; "" when it has none.
  std::string band_description(int band) const;
  // The band's declared no-data value, or nullopt.
  std::optional<double> nodata(int band) const;
  // The band's declared storage-to-physical scale and offset, or nullopt.
  std::optional<double> scale(int band) const;
  std::optional<double> offset(int band) const;
  // "AUTHORITY:CODE" when the CRS has an authority code, else its WKT; nullopt when the
  // raster has no (or an empty) CRS. The same CRS always gives the same text.
  std::optional<std::string> crs_text() const;
  // The geotransform as (a, b, c, d, e, f): x = a*col + b*row + c, y = d*col + e*row + f.
  std::array<double, 6> transform() const;

  // Reads band `band` over the window (col, row, w, h) into `buf`, converted to GDAL type
  // `buf_type`, element (r, c) at byte offset r * line_space + c * pixel_space.
  // REQUIRES: buf holds the whole window at those spacings.
  void read(int band, int64_t col, int64_t row, int64_t w, int64_t h, void* buf, int buf_type,
            int64_t pixel_space, int64_t line_space) const;

  // Reads every band at full resolution in band 1's data type, pixel-interleaved: rows x
  // columns x bands, C order. REQUIRES: buf holds height * width * count such elements.
  void read_all_hwc(void* buf) const;

 private:
  void* ds_ = nullptr;  // GDALDatasetH
  std::string path_;
};

}  // namespace zema::io
