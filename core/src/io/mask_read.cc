/*
 * Fills a caller's h x w bool array with whether each cell of a raster's first band holds data.
 * The size is checked first, then GDAL opens the file and resamples the band to h x w while
 * reading, and the values are compared with the band's nodata value. A band that declares no
 * nodata value has its zeros marked invalid. Failures leave as exceptions, and the dataset is
 * closed on every way out.
 */
#include "zema/io/mask_read.h"

#include <gdal_priv.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "gdal_util.h"
#include "zema/base/error.h"
#include "zema/io/raster.h"

namespace zema::io {

namespace {

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

template <class T>
void compare_into(const std::vector<T>& v, std::optional<double> nodata, bool* valid) {
  // Nodata is narrowed to T so that both sides round alike: 0.1 stored as float32 widens to about
  // 0.1000000015, which never equals the double 0.1.
  const T nd = static_cast<T>(nodata.value_or(0.0));
  // NaN differs from itself, so v != nd would call every cell valid; isnan takes its place.
  const bool nan_nd = nodata.has_value() && std::isnan(*nodata);
  for (size_t i = 0; i < v.size(); ++i) valid[i] = nan_nd ? !std::isnan(v[i]) : v[i] != nd;
}

template <class T>
void read_band(GDALRasterBand* band, int64_t h, int64_t w, GDALDataType type,
               std::optional<double> nodata, const std::string& path, bool* valid) {
  std::vector<T> buf(static_cast<size_t>(h * w));
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  // Nearest hands over stored values unchanged; averaging would blend a nodata of 255 with its
  // neighbours and the equality test would miss it.
  extra.eResampleAlg = GRIORA_NearestNeighbour;
  const CPLErr err = band->RasterIO(GF_Read, 0, 0, band->GetXSize(), band->GetYSize(), buf.data(),
                                    static_cast<int>(w), static_cast<int>(h), type, 0, 0, &extra);
  if (err != CE_None) throw OSError(gdal_message(path + ": read failed"));
  compare_into(buf, nodata, valid);
}

}  // namespace

void read_validity_mask_into(const std::string& path, int64_t h, int64_t w, bool* valid) {
  if (h < 1 || w < 1) {
    throw ValueError("mask size must be at least 1 x 1, got " + std::to_string(h) + " x " +
                     std::to_string(w) + ": open a container first");
  }
  // RasterIO takes int sizes: this bound makes the casts in read_band lossless and keeps h * w
  // within int64.
  if (h > std::numeric_limits<int>::max() || w > std::numeric_limits<int>::max()) {
    throw ValueError("mask size " + std::to_string(h) + " x " + std::to_string(w) +
                     " exceeds what GDAL reads in one call");
  }
  ensure_gdal();
  QuietGdal quiet;
  std::unique_ptr<GDALDataset, DatasetCloser> ds(static_cast<GDALDataset*>(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
  if (!ds) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw_os_error(ENOENT, path);
    throw OSError(gdal_message(path + ": not a readable raster"));
  }
  if (ds->GetRasterCount() < 1) throw OSError(path + ": the file has no raster band");
  GDALRasterBand* band = ds->GetRasterBand(1);
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  const std::optional<double> nodata = has ? std::optional<double>(nd) : std::nullopt;
  switch (band->GetRasterDataType()) {
    case GDT_Float32:
      read_band<float>(band, h, w, GDT_Float32, nodata, path, valid);
      break;
    default:
      // Integers up to 32 bits and float64 are exact in double.
      read_band<double>(band, h, w, GDT_Float64, nodata, path, valid);
      break;
  }
}

}  // namespace zema::io
