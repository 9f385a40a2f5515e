/*
 * Opens a raster read-only through GDAL and answers questions about its size, bands, georeference
 * and pixels. The constructor opens the dataset, each query asks that open dataset afresh, and the
 * destructor closes it. The per-band methods take 1-based numbers and go through raster_band,
 * which turns a bad number into an IndexError. A failed open or pixel read ends in an OSError.
 */
#include "zema/io/raster.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "gdal_util.h"
#include "zema/base/error.h"

namespace zema::io {

// GDAL finds no driver until they are registered, so this must run before an open; call_once lets
// several threads arrive here together.
void ensure_gdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

std::string numpy_type_name(int gdal_type) {
  switch (static_cast<GDALDataType>(gdal_type)) {
    case GDT_Byte: return "uint8";
    case GDT_UInt16: return "uint16";
    case GDT_Int16: return "int16";
    case GDT_UInt32: return "uint32";
    case GDT_Int32: return "int32";
    case GDT_UInt64: return "uint64";
    case GDT_Int64: return "int64";
    case GDT_Float32: return "float32";
    case GDT_Float64: return "float64";
    case GDT_CInt16: return "complex_int16";
    case GDT_CInt32: return "complex_int32";
    case GDT_CFloat32: return "complex64";
    case GDT_CFloat64: return "complex128";
    default: return "unknown";
  }
}

namespace {

GDALDataset* dataset(void* ds) { return static_cast<GDALDataset*>(ds); }

// Band `band` (1-based). A file GDAL opens need not hold one: a netCDF or HDF5 file with
// several variables opens as a raster of none.
GDALRasterBand* raster_band(void* ds, int band, const std::string& path) {
  GDALRasterBand* b = dataset(ds)->GetRasterBand(band);
  if (b == nullptr) {
    throw IndexError(path + ": band index " + std::to_string(band) + " out of range (the file has " +
                     std::to_string(dataset(ds)->GetRasterCount()) + " raster bands)");
  }
  return b;
}

}  // namespace

// The disk is looked at after GDAL has failed, so a GDAL name that is not a filesystem path can
// still open. If this throws, the destructor does not run, but ds_ is null then and there is
// nothing to close.
Raster::Raster(const std::string& path) : path_(path) {
  ensure_gdal();
  QuietGdal quiet;
  ds_ = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds_ == nullptr) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw_os_error(ENOENT, path);
    throw OSError(gdal_message(path + ": not a readable raster"));
  }
}

Raster::~Raster() {
  if (ds_ != nullptr) GDALClose(ds_);
}

int64_t Raster::height() const { return dataset(ds_)->GetRasterYSize(); }
int64_t Raster::width() const { return dataset(ds_)->GetRasterXSize(); }
int64_t Raster::count() const { return dataset(ds_)->GetRasterCount(); }

int Raster::band_type(int band) const {
  return raster_band(ds_, band, path_)->GetRasterDataType();
}

std::string Raster::band_description(int band) const {
  const char* d = raster_band(ds_, band, path_)->GetDescription();
  return d != nullptr ? std::string(d) : std::string();
}

std::optional<double> Raster::nodata(int band) const {
  int has = 0;
  // GDAL returns a number even when no nodata is set; `has` alone tells a real value from that
  // default.
  const double v = raster_band(ds_, band, path_)->GetNoDataValue(&has);
  if (!has) return std::nullopt;
  return v;
}

std::optional<double> Raster::scale(int band) const {
  int has = 0;
  const double v = raster_band(ds_, band, path_)->GetScale(&has);
  if (!has) return std::nullopt;
  return v;
}

std::optional<double> Raster::offset(int band) const {
  int has = 0;
  const double v = raster_band(ds_, band, path_)->GetOffset(&has);
  if (!has) return std::nullopt;
  return v;
}

// Prefers the short form, such as "EPSG:32633", and falls back to WKT when the root of the CRS
// carries no authority code. A missing, empty or unexportable CRS gives nullopt.
std::optional<std::string> Raster::crs_text() const {
  const OGRSpatialReference* srs = dataset(ds_)->GetSpatialRef();
  if (srs == nullptr || srs->IsEmpty()) return std::nullopt;
  const char* auth = srs->GetAuthorityName(nullptr);
  const char* code = srs->GetAuthorityCode(nullptr);
  if (auth != nullptr && code != nullptr && *auth != '\0' && *code != '\0') {
    return std::string(auth) + ":" + code;
  }
  char* wkt = nullptr;
  if (srs->exportToWkt(&wkt) != OGRERR_NONE || wkt == nullptr) {
    CPLFree(wkt);
    return std::nullopt;
  }
  std::string out(wkt);
  CPLFree(wkt);
  if (out.empty()) return std::nullopt;
  return out;
}

std::array<double, 6> Raster::transform() const {
  double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  dataset(ds_)->GetGeoTransform(gt);  // GDAL leaves its identity default when none is set
  // GDAL's order is (c, a, b, f, d, e).
  return {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

// The window and the buffer have the same size, so GDAL converts to buf_type but does not
// resample. The spacings are in bytes, and 0 means tightly packed. Offsets and sizes are narrowed
// to int and must fit.
void Raster::read(int band, int64_t col, int64_t row, int64_t w, int64_t h, void* buf,
                  int buf_type, int64_t pixel_space, int64_t line_space) const {
  QuietGdal quiet;
  GDALRasterBand* b = raster_band(ds_, band, path_);
  const CPLErr err =
      b->RasterIO(GF_Read, static_cast<int>(col), static_cast<int>(row), static_cast<int>(w),
                  static_cast<int>(h), buf, static_cast<int>(w), static_cast<int>(h),
                  static_cast<GDALDataType>(buf_type), pixel_space, line_space, nullptr);
  if (err != CE_None) throw OSError(gdal_message(path_ + ": read failed"));
}

void Raster::read_all_hwc(void* buf) const {
  QuietGdal quiet;
  GDALDataset* ds = dataset(ds_);
  const int n = ds->GetRasterCount();
  if (n == 0) return;
  const GDALDataType t = ds->GetRasterBand(1)->GetRasterDataType();
  const int64_t size = GDALGetDataTypeSizeBytes(t);
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  // The spacings interleave the bands: with 3 uint8 bands and width 4, band 2 at row 1, column 2
  // lands at byte 1*12 + 2*3 + 1 = 19. Band 1's type is used for all bands, and buf must hold size
  // * n * w * h bytes.
  const CPLErr err = ds->RasterIO(GF_Read, 0, 0, w, h, buf, w, h, t, n, nullptr, size * n,
                                  size * n * w, size, nullptr);
  if (err != CE_None) throw OSError(gdal_message(path_ + ": read failed"));
}

}  // namespace zema::io
