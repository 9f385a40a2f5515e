/*
 * Writes a float32 frame of rows, columns and interleaved bands as a GeoTIFF, either in the
 * calling thread or on a thread of its own. Arguments are checked first, then GDAL writes to a
 * temporary beside the target, and the temporary takes the target's place only after the dataset
 * has closed without an error. One table of pixel types drives the accepted names, the no-data
 * check, the clipping and the conversion. Pixels that need no change go to GDAL straight from the
 * caller's memory; others pass through a small buffer in batches of rows. Two helpers give the
 * coordinates of pixel centres for the same kind of transform.
 */
#include "zema/io/frame_export.h"

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gdal_util.h"
#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/format/container_writer.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

// The limits are doubles because a double holds each 32-bit integer limit exactly. They are
// applied to integer types only, so infinities pass through the float types.
struct PixelType {
  const char* name;
  GDALDataType gdal;
  bool integer;
  double lo, hi;  // the range integer values are clipped to
};

// The order here is the order in which error messages list the names. A new entry also needs a
// case in the switch of convert_rows, whose default writes doubles.
constexpr PixelType kPixelTypes[] = {
    {"uint8", GDT_Byte, true, 0.0, 255.0},
    {"int16", GDT_Int16, true, -32768.0, 32767.0},
    {"uint16", GDT_UInt16, true, 0.0, 65535.0},
    {"int32", GDT_Int32, true, -2147483648.0, 2147483647.0},
    {"uint32", GDT_UInt32, true, 0.0, 4294967295.0},
    {"float32", GDT_Float32, false, -FLT_MAX, FLT_MAX},
    {"float64", GDT_Float64, false, -DBL_MAX, DBL_MAX},
};

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

// The match is exact and case-sensitive. The reference points into the constant table, so it stays
// valid.
const PixelType& pixel_type(const std::string& name) {
  for (const PixelType& t : kPixelTypes) {
    if (name == t.name) return t;
  }
  throw ValueError("out_dtype '" + name + "' is not a supported pixel type; use one of " +
                   quoted_list(frame_tif_dtypes()));
}

// The declared no-data value as the pixel type stores it.
std::optional<double> checked_nodata(const std::optional<double>& nodata, const PixelType& t) {
  // With nothing given, float types declare NaN, since their NaN pixels are stored as they are;
  // integer types declare nothing.
  if (!nodata) return t.integer ? std::nullopt : std::optional<double>(std::nan(""));
  const double v = *nodata;
  if (t.integer) {
    // For uint8, 255 passes while 256, 0.5, NaN and the infinities throw.
    if (!std::isfinite(v) || v != std::floor(v) || v < t.lo || v > t.hi) {
      throw ValueError("nodata " + float_repr(v) + " does not fit out_dtype '" + t.name +
                       "'; give an integer from " + std::to_string(int64_t(t.lo)) + " to " +
                       std::to_string(int64_t(t.hi)) + ", or none");
    }
    return v;
  }
  if (t.gdal == GDT_Float32) {
    // Checked before the cast below, which is undefined for a finite value outside the float
    // range. NaN and infinities are let through, as float32 can hold them.
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
      throw ValueError("nodata " + float_repr(v) +
                       " is beyond the float32 range; give a smaller value or out_dtype "
                       "'float64'");
    }
    // Rounded as the pixels will be: 0.1 has no exact float32, and declaring the double would not
    // equal the stored fill.
    return static_cast<double>(static_cast<float>(v));
  }
  return v;
}

// Values [first, first + count) of the frame as the file stores them, in the frame's
// order: NaN as the no-data fill, integer types clipped and rounded to nearest (halves to
// even, as numpy's rint).
template <class T>
void convert_rows(std::span<const float> frame, size_t first, size_t count, bool integer, double lo,
                  double hi, double nan_fill, T* out) {
  const float* in = frame.data() + first;
  for (size_t i = 0; i < count; ++i) {
    // Widened first, because the int32 limit 2147483647 has no float32 and would round up to a
    // value the cast cannot take.
    const double v = in[i];
    // NaN must be caught before the clamp, which would pass it on to an integer cast that is
    // undefined for it.
    if (std::isnan(v)) {
      out[i] = static_cast<T>(nan_fill);
    } else if (integer) {
      // The limits are whole numbers, so rounding after the clamp cannot leave the range. For
      // uint8, -1.6 gives 0, 2.5 gives 2 and 300.7 gives 255.
      out[i] = static_cast<T>(std::nearbyint(std::clamp(v, lo, hi)));
    } else {
      out[i] = static_cast<T>(v);
    }
  }
}

// Turns the run-time pixel type into a call of the template above. out must be aligned for that
// type and have room for count values of it.
void convert_rows(std::span<const float> frame, size_t first, size_t count, const PixelType& t,
                  double nan_fill, void* out) {
  auto run = [&](auto* typed) {
    convert_rows(frame, first, count, t.integer, t.lo, t.hi, nan_fill, typed);
  };
  switch (t.gdal) {
    case GDT_Byte:
      return run(static_cast<uint8_t*>(out));
    case GDT_Int16:
      return run(static_cast<int16_t*>(out));
    case GDT_UInt16:
      return run(static_cast<uint16_t*>(out));
    case GDT_Int32:
      return run(static_cast<int32_t*>(out));
    case GDT_UInt32:
      return run(static_cast<uint32_t*>(out));
    case GDT_Float32:
      return run(static_cast<float*>(out));
    default:
      return run(static_cast<double*>(out));
  }
}

// Lets a unique_ptr own the dataset, so that it is closed on the error paths too.
struct CloseDataset {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

}  // namespace

const std::vector<std::string>& frame_tif_dtypes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const PixelType& t : kPixelTypes) out.emplace_back(t.name);
    return out;
  }();
  return names;
}

// Float types and unknown names both give nullopt; unlike pixel_type, this does not throw.
std::optional<std::pair<double, double>> integer_pixel_range(const std::string& out_dtype) {
  for (const PixelType& t : kPixelTypes) {
    if (out_dtype == t.name && t.integer) return std::make_pair(t.lo, t.hi);
  }
  return std::nullopt;
}

void save_frame_as_tif(std::span<const float> frame, int64_t h, int64_t w, int64_t c,
                       const std::string& path, const FrameTifOptions& options) {
  const PixelType& type = pixel_type(options.out_dtype);
  // Zero sides must stop here, because the batch size further down divides by the bytes of a row.
  if (h <= 0 || w <= 0 || c <= 0) {
    throw ValueError("frame of shape (" + std::to_string(h) + ", " + std::to_string(w) + ", " +
                     std::to_string(c) + ") has no pixels to write");
  }
  constexpr int64_t kMaxSide = std::numeric_limits<int>::max();  // GDAL counts in int
  if (h > kMaxSide || w > kMaxSide || c > kMaxSide) {
    throw ValueError("frame of shape (" + std::to_string(h) + ", " + std::to_string(w) + ", " +
                     std::to_string(c) + ") is too large for a GeoTIFF; split it into tiles");
  }
  if (frame.size() != static_cast<size_t>(h * w * c)) {
    throw ValueError("frame holds " + std::to_string(frame.size()) + " values; its shape (" +
                     std::to_string(h) + ", " + std::to_string(w) + ", " + std::to_string(c) +
                     ") needs " + std::to_string(h * w * c));
  }
  if (!options.band_names.empty() && static_cast<int64_t>(options.band_names.size()) != c) {
    throw ValueError("band_names has " + std::to_string(options.band_names.size()) +
                     " names for a frame of " + std::to_string(c) +
                     " bands; give one name per band, or none");
  }
  const std::optional<double> nodata = checked_nodata(options.nodata, type);
  std::string compress = options.compress;
  // toupper is undefined for negative values, hence the unsigned char. The upper-case copy goes to
  // GDAL, while the error message quotes the caller's spelling.
  std::transform(compress.begin(), compress.end(), compress.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (compress != "DEFLATE" && compress != "LZW" && compress != "NONE") {
    throw ValueError("compress '" + options.compress +
                     "' is not supported; use 'deflate', 'lzw' or 'none'");
  }
  if (options.threads < 0) {
    throw ValueError("threads " + std::to_string(options.threads) +
                     " is below 0; give a thread count, or 0 for as many as are free");
  }
  // Only the number is checked. Whether a predictor suits the pixel type is left to GDAL, so 3
  // with int16 passes here and fails later as an OSError.
  if (options.predictor < 0 || options.predictor > 3) {
    throw ValueError("predictor " + std::to_string(options.predictor) +
                     " is not a GeoTIFF predictor; use 0 (none), 1, 2 or 3");
  }

  ensure_gdal();
  QuietGdal quiet;
  OGRSpatialReference srs;
  // Empty text counts as no CRS.
  const bool has_crs = options.crs_wkt && !options.crs_wkt->empty();
  // A container's CRS text must not make a write read a file or fetch a URL.
  const bool crs_ok =
      !has_crs || (options.crs_user_input
                       ? srs.SetFromUserInput(
                             options.crs_wkt->c_str(),
                             OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS) == OGRERR_NONE
                       : srs.importFromWkt(options.crs_wkt->c_str()) == OGRERR_NONE);
  if (!crs_ok) {
    // WKT can run to many lines, so the message quotes its first 80 characters.
    throw ValueError(std::string(options.crs_user_input ? "crs is not a CRS GDAL reads: "
                                                        : "crs is not readable WKT: ") +
                     options.crs_wkt->substr(0, 80) +
                     "; pass a CRS (or its WKT) that GDAL understands, or none");
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent and means the current directory. With ec the query does
  // not throw; a parent that cannot be examined is reported as not found.
  if (!parent.empty() && !fs::is_directory(parent, ec)) throw_os_error(ENOENT, path);
  if (fs::is_directory(path, ec)) throw_os_error(EISDIR, path);

  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw OSError("GDAL has no GTiff driver; GeoTIFF cannot be written");
  // GDAL writes through the locked temporary's name; a failure or a kill leaves nothing that
  // the next export of this target keeps.
  format::TemporarySibling temp{fs::path(path)};
  const std::string part = temp.path().string();
  const std::string compress_opt = "COMPRESS=" + compress;
  const std::string predictor_opt = "PREDICTOR=" + std::to_string(options.predictor);
  // The list holds bare pointers, so the option strings must stay alive and unchanged until Create
  // returns.
  std::vector<const char*> create_options = {compress_opt.c_str(),
                                             options.bigtiff ? "BIGTIFF=YES" : "BIGTIFF=IF_SAFER"};
  // 0 leaves the option out, whereas 1 is passed on as PREDICTOR=1.
  if (options.predictor != 0) create_options.push_back(predictor_opt.c_str());
  // GDAL compresses the strips on its own workers and still writes them in order, so the
  // bytes do not depend on the count.
  const int threads =
      options.threads > 0 ? options.threads : tbb::this_task_arena::max_concurrency();
  const std::string threads_opt = "NUM_THREADS=" + std::to_string(threads);
  if (compress != "NONE" && threads > 1) create_options.push_back(threads_opt.c_str());
  create_options.push_back(nullptr);
  // Declared after temp and so destroyed before it: if an exception passes, the file is closed
  // before its temporary is dealt with.
  std::unique_ptr<GDALDataset, CloseDataset> ds(
      driver->Create(part.c_str(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(c),
                     type.gdal, const_cast<char**>(create_options.data())));
  if (!ds) {
    throw OSError(gdal_message(path + ": cannot create a GeoTIFF"));
  }

  auto fail = [&](const std::string& what) {
    // The message is taken before the dataset closes, since closing can replace GDAL's last error.
    const std::string msg = gdal_message(path + ": " + what);
    ds.reset();
    throw OSError(msg);
  };
  if (has_crs && ds->SetSpatialRef(&srs) != CE_None) fail("cannot set the CRS");
  if (options.transform) {
    std::array<double, 6> gt = options.transform->to_gdal();
    if (ds->SetGeoTransform(gt.data()) != CE_None) fail("cannot set the geotransform");
  }
  for (int64_t b = 0; b < c; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b + 1));
    if (!options.band_names.empty()) band->SetDescription(options.band_names[b].c_str());
    if (nodata && band->SetNoDataValue(*nodata) != CE_None) fail("cannot set the no-data value");
  }
  // The whole frame goes through one dataset write, so each pixel-interleaved strip is
  // filled once in the block cache instead of once per band.
  const size_t row_values = static_cast<size_t>(w * c);
  // Steps are in bytes: for 4 columns of 3 float32 bands, 12 from pixel to pixel, 48 from row to
  // row and 4 from band to band. The null band list means the bands in file order. GSpacing is 64
  // bits wide, so a long row does not overflow the products.
  auto write_rows = [&](int64_t y0, int64_t rows, const void* data, GDALDataType data_type) {
    const GSpacing size = GDALGetDataTypeSizeBytes(data_type);
    if (ds->RasterIO(GF_Write, 0, static_cast<int>(y0), static_cast<int>(w), static_cast<int>(rows),
                     const_cast<void*>(data), static_cast<int>(w), static_cast<int>(rows),
                     data_type, static_cast<int>(c), nullptr, size * c, size * c * w, size,
                     nullptr) != CE_None) {
      fail("cannot write rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows - 1));
    }
  };
  const bool nan_kept = !nodata || std::isnan(*nodata);
  // float64 cannot take this way even if it keeps NaN, as its values still have to be widened.
  if (type.gdal == GDT_Float32 && nan_kept) {
    write_rows(0, h, frame.data(), GDT_Float32);
  } else {
    // Converted a few rows at a time, so the copy stays small beside the frame.
    const double nan_fill = nodata ? *nodata : 0.0;
    const size_t size = static_cast<size_t>(GDALGetDataTypeSizeBytes(type.gdal));
    // About 4 MiB of output at a time: 1000 columns of 4 float32 bands are 16000 bytes a row, so
    // 262 rows. A row larger than that still gets a batch of its own, or the loop would not
    // advance.
    const int64_t batch =
        std::max<int64_t>(1, int64_t{1 << 22} / static_cast<int64_t>(row_values * size));
    // Held as doubles to be aligned for the widest pixel type; adding 7 rounds the byte count up
    // to whole doubles.
    std::vector<double> buf((static_cast<size_t>(std::min(batch, h)) * row_values * size + 7) / 8);
    for (int64_t y0 = 0; y0 < h; y0 += batch) {
      const int64_t rows = std::min(batch, h - y0);
      convert_rows(frame, static_cast<size_t>(y0) * row_values,
                   static_cast<size_t>(rows) * row_values, type, nan_fill, buf.data());
      write_rows(y0, rows, buf.data(), type.gdal);
    }
  }
  // RasterIO may leave blocks in the cache and report success, so a failed write can first appear
  // here, in GDAL's error state.
  ds->FlushCache(true);
  if (CPLGetLastErrorType() >= CE_Failure) fail("cannot write the GeoTIFF");
  // Closing writes what is still pending, and the deleter drops its result; hence the second look
  // at the error state.
  ds.reset();
  if (CPLGetLastErrorType() >= CE_Failure) {
    throw OSError(gdal_message(path + ": cannot finish the GeoTIFF"));
  }
  // Until this call a file already at the target is untouched.
  temp.commit(/*overwrite=*/true);
}

// The frame is not copied: its values must stay alive and unchanged until the future is ready.
// Errors, including refused arguments, come out of get(). A future from std::async waits in its
// destructor, so dropping the result makes the call block.
std::future<void> start_save_frame_as_tif(std::span<const float> frame, int64_t h, int64_t w,
                                          int64_t c, std::string path, FrameTifOptions options) {
  // Settled here because max_concurrency reports on the calling thread's arena, and the new thread
  // would not be in it.
  if (options.threads == 0) options.threads = tbb::this_task_arena::max_concurrency();
  return std::async(std::launch::async,
                    [frame, h, w, c, path = std::move(path), options = std::move(options)] {
                      save_frame_as_tif(frame, h, w, c, path, options);
                    });
}

// The x of each pixel centre along the first row: origin 500000 with step 30 gives 500015, 500045
// and so on. In a rotated grid other rows have other x values. A negative count gives an empty
// list.
std::vector<double> column_centres(const format::Affine& t, int64_t cols) {
  std::vector<double> xs(static_cast<size_t>(std::max<int64_t>(cols, 0)));
  for (size_t j = 0; j < xs.size(); ++j) {
    xs[j] = t.map_pixel_to_world(static_cast<double>(j) + 0.5, 0.5).first;
  }
  return xs;
}

// The y of each centre down the first column: origin 4600000 with step -30 starts at 4599985.
std::vector<double> row_centres(const format::Affine& t, int64_t rows) {
  std::vector<double> ys(static_cast<size_t>(std::max<int64_t>(rows, 0)));
  for (size_t i = 0; i < ys.size(); ++i) {
    ys[i] = t.map_pixel_to_world(0.5, static_cast<double>(i) + 0.5).second;
  }
  return ys;
}

}  // namespace zema::io
