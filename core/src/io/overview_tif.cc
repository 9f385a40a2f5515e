/*
 * Encodes pixel-interleaved float arrays as DEFLATE GeoTIFF bytes and reads such bytes back, with
 * GDAL working on /vsimem/ files instead of the disk. Encoding checks the shape, makes the values
 * finite where the type allows, writes through GDAL and copies the finished file out. An
 * OverviewTif keeps the bytes for its whole life, because GDAL and libtiff read them in place, and
 * it learns the size, transform and band count on opening. read_into then tries parallel libtiff
 * strips, next parallel GDAL handles, and last the one open dataset, whose error becomes the
 * message.
 */
#include "zema/io/overview_tif.h"

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <fmt/format.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "gdal_util.h"
#include "zema/base/error.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

struct CloseDataset {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

// A /vsimem/ name no other call uses.
std::string memory_file_name() {
  // /vsimem/ is shared by the whole process, so threads using one fixed name would overwrite each
  // other's files; the atomic counter hands each call its own number.
  static std::atomic<uint64_t> next{0};
  return fmt::format("/vsimem/zema_overview_{}.tif", next.fetch_add(1));
}

// Removes the in-memory file (and any auxiliary file GDAL put beside it) on every path.
class MemoryFile {
 public:
  explicit MemoryFile(std::string name) : name_(std::move(name)) {}
  ~MemoryFile() {
    VSIUnlink(name_.c_str());
    VSIUnlink((name_ + ".aux.xml").c_str());
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const char* c_str() const { return name_.c_str(); }

 private:
  std::string name_;
};

// Runs before any value is converted or any file is made. The count must match the shape exactly:
// surplus values are refused just like missing ones.
void check_shape(size_t n, int64_t h, int64_t w, int64_t c) {
  const std::string shape = fmt::format("({}, {}, {})", h, w, c);
  if (h <= 0 || w <= 0 || c <= 0) {
    throw ValueError("overview of shape " + shape + " has no pixels to write");
  }
  constexpr int64_t kMaxSide = std::numeric_limits<int>::max();  // GDAL counts in int
  if (h > kMaxSide || w > kMaxSide || c > kMaxSide) {
    throw ValueError("overview of shape " + shape +
                     " is too large for a GeoTIFF; give a smaller max_dim");
  }
  // Three sides just under 2^31 multiply to almost 2^93, far past 64 bits, so the product is
  // formed in 128 bits.
  const unsigned __int128 need = static_cast<unsigned __int128>(h) * w * c;
  if (need != n) {
    throw ValueError(fmt::format("overview holds {} values; its shape {} needs {:.0f}", n, shape,
                                 static_cast<double>(need)));
  }
}

// v as float32, with the IEEE rounding a cast gives: past FLT_MAX by half an ulp (2^103) or
// more is an infinity. Spelled out because a cast beyond the range is undefined in C++.
float to_float(double v) {
  // FLT_MAX is 2^128 - 2^104, so this sum is 2^128 - 2^103, which double holds exactly. NaN must
  // be removed by the caller: it fails both comparisons below and would come out as -FLT_MAX.
  constexpr double kInfFrom = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::fabs(v) <= static_cast<double>(FLT_MAX)) return static_cast<float>(v);
  // FLT_MAX + 2^102 is under half an ulp away and stays FLT_MAX; FLT_MAX + 2^103 is the tie, which
  // rounds to infinity.
  const float end = std::fabs(v) >= kInfFrom ? std::numeric_limits<float>::infinity() : FLT_MAX;
  return v > 0 ? end : -end;
}

// NaN to 0.0, infinities to the finite ends, everything to float32: one pass.
template <class T>
std::vector<float> stored_values(std::span<const T> in, T hi) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    T v = in[i];
    if (std::isnan(v)) {
      v = 0;
    } else if (std::isinf(v)) {
      v = v > 0 ? hi : -hi;
    }
    if constexpr (std::is_same_v<T, double>) {
      out[i] = to_float(v);
    } else {
      out[i] = v;
    }
  }
  return out;
}

// Builds the file under a /vsimem/ name, closes it and returns a copy of its bytes. The values
// must already have passed check_shape, since the sides are cast to int and the buffer is read for
// h * w * c floats.
std::string encode(const std::vector<float>& values, int64_t h, int64_t w, int64_t c,
                   const OverviewTifOptions& options) {
  ensure_gdal();
  QuietGdal quiet;
  OGRSpatialReference srs;
  const bool has_crs = options.crs_wkt && !options.crs_wkt->empty();
  // Parsed before the driver creates anything, so an unreadable CRS throws with no file begun. An
  // empty string counts as no CRS.
  if (has_crs && srs.importFromWkt(options.crs_wkt->c_str()) != OGRERR_NONE) {
    throw ValueError("crs is not readable WKT: " + options.crs_wkt->substr(0, 80) +
                     "; pass a CRS that GDAL understands, or none");
  }
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw OSError("GDAL has no GTiff driver; GeoTIFF cannot be written");

  // Declared before ds so that it is destroyed after it: on a throw the dataset closes first and
  // the file is unlinked next.
  MemoryFile file(memory_file_name());
  const char* create_options[] = {"COMPRESS=DEFLATE", nullptr};
  std::unique_ptr<GDALDataset, CloseDataset> ds(
      driver->Create(file.c_str(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(c),
                     GDT_Float32, const_cast<char**>(create_options)));
  if (!ds) throw OSError(gdal_message("cannot create the overview GeoTIFF"));
  auto fail = [&](const std::string& what) { throw OSError(gdal_message(what)); };
  if (has_crs && ds->SetSpatialRef(&srs) != CE_None) fail("cannot set the overview's CRS");
  if (options.transform) {
    const auto& t = *options.transform;
    // The option holds x = t0 * col + t1 * row + t2 and y = t3 * col + t4 * row + t5, while GDAL
    // puts each offset first. {30, 0.5, 500, -0.25, -30, 900} becomes {500, 30, 0.5, 900, -0.25,
    // -30}.
    double gt[6] = {t[2], t[0], t[1], t[5], t[3], t[4]};
    if (ds->SetGeoTransform(gt) != CE_None) fail("cannot set the overview's geotransform");
  }
  // Kept as decimal text under the key that OverviewTif::t_idx reads back.
  if (options.t_idx &&
      ds->SetMetadataItem(kOverviewFrameItem, std::to_string(*options.t_idx).c_str()) != CE_None) {
    fail("cannot record the overview's frame");
  }
  // The pixel-interleaved values go to every band in one call.
  const GSpacing pixel = static_cast<GSpacing>(sizeof(float) * c);
  // The null band list stands for bands 1 to c in order, which matches the sample order within a
  // pixel.
  if (ds->RasterIO(GF_Write, 0, 0, static_cast<int>(w), static_cast<int>(h),
                   const_cast<float*>(values.data()), static_cast<int>(w), static_cast<int>(h),
                   GDT_Float32, static_cast<int>(c), nullptr, pixel, pixel * w,
                   static_cast<GSpacing>(sizeof(float)), nullptr) != CE_None) {
    fail("cannot write the overview's bands");
  }
  ds.reset();  // completes the file
  // The reset returns no status, so a failure while the last blocks are flushed shows only in
  // GDAL's last error.
  if (CPLGetLastErrorType() >= CE_Failure) fail("cannot finish the overview GeoTIFF");

  vsi_l_offset len = 0;
  // FALSE leaves the buffer with the memory file, so the string has to be copied before `file`
  // goes out of scope and unlinks it.
  GByte* data = VSIGetMemFileBuffer(file.c_str(), &len, FALSE);
  if (data == nullptr) fail("the overview GeoTIFF was not written");
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

GDALDataset* dataset(void* ds) { return static_cast<GDALDataset*>(ds); }

}  // namespace

// inf_as lets a caller with narrower data pick that type's largest finite value: with 65504, the
// end of float16, an infinity is stored as 65504 and not as FLT_MAX.
std::string encode_overview_tif(std::span<const float> hwc, int64_t h, int64_t w, int64_t c,
                                const OverviewTifOptions& options, float inf_as) {
  check_shape(hwc.size(), h, w, c);
  return encode(stored_values<float>(hwc, inf_as), h, w, c, options);
}

std::string encode_overview_tif(std::span<const double> hwc, int64_t h, int64_t w, int64_t c,
                                const OverviewTifOptions& options) {
  check_shape(hwc.size(), h, w, c);
  return encode(stored_values<double>(hwc, DBL_MAX), h, w, c, options);
}

// The pointer is taken from text_ after the move, not from the argument, because a short string
// keeps its characters inside the string object itself.
OverviewTif::OverviewTif(std::string bytes, uint64_t max_bytes)
    : text_(std::move(bytes)), name_(memory_file_name()) {
  open(text_.data(), text_.size(), max_bytes);
}

OverviewTif::OverviewTif(format::EntryBytes bytes, uint64_t max_bytes)
    : buffer_(std::move(bytes)), name_(memory_file_name()) {
  open(buffer_.data.get(), buffer_.size, max_bytes);
}

// Registers the bytes as a memory file, opens it and records its size and transform. Both
// constructors end here, and a throw from a constructor skips the destructor, so the failure paths
// after registration must release the dataset and the name themselves.
void OverviewTif::open(char* data, size_t size, uint64_t max_bytes) {
  data_ = data;
  size_ = size;
  ensure_gdal();
  QuietGdal quiet;
  // FALSE leaves ownership of the bytes with this object: unlinking the name later frees only
  // GDAL's record of them.
  VSILFILE* f = VSIFileFromMemBuffer(name_.c_str(), reinterpret_cast<GByte*>(data),
                                     static_cast<vsi_l_offset>(size), FALSE);
  if (f == nullptr) throw OSError(gdal_message("cannot read the overview's bytes"));
  // Closes just this handle; the name stays registered, and GDALOpenEx finds the bytes through it.
  VSIFCloseL(f);
  // GeoTIFF alone, and no neighbours to look for: the bytes decide nothing about other files.
  const char* const drivers[] = {"GTiff", nullptr};
  const char* const no_siblings[] = {nullptr};
  // The strips inflate on as many threads as TBB would use; the values do not depend on it.
  const std::string threads =
      fmt::format("NUM_THREADS={}", std::max(1, tbb::this_task_arena::max_concurrency()));
  const char* const open_options[] = {threads.c_str(), nullptr};
  ds_ = GDALOpenEx(name_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, open_options,
                   no_siblings);
  if (ds_ == nullptr) {
    // Fetched before the cleanup, since further GDAL calls can replace the last error.
    const std::string msg = gdal_message("the bytes are not a GeoTIFF");
    VSIUnlink(name_.c_str());
    throw OSError("overview.tif cannot be read as a GeoTIFF: " + msg);
  }
  GDALDataset* d = dataset(ds_);
  h_ = d->GetRasterYSize();
  w_ = d->GetRasterXSize();
  c_ = d->GetRasterCount();
  // The sides come from the file's header, and a few compressed bytes can declare a huge image, so
  // the expanded size is checked before a caller allocates for it. 64 x 64 x 3 needs 49152 bytes:
  // a limit of 49152 passes and 49151 throws.
  const unsigned __int128 need = static_cast<unsigned __int128>(h_) * w_ * c_ * sizeof(float);
  if (need > max_bytes) {
    GDALClose(ds_);
    ds_ = nullptr;
    VSIUnlink(name_.c_str());
    throw ValueError(fmt::format(
        "overview.tif declares {} x {} x {} float32 values ({:.0f} bytes), more than the {} "
        "bytes a container entry may expand to; bake the overview again with a smaller max_dim",
        h_, w_, c_, static_cast<double>(need), max_bytes));
  }
  double gt[6];
  // Undoes the reordering done in encode. When GDAL reports no geotransform, transform_ keeps its
  // initial value.
  if (d->GetGeoTransform(gt) == CE_None) transform_ = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

// The dataset reads from the memory file, and the file from the bytes held by this object, so they
// go in that order; the members are destroyed after this body.
OverviewTif::~OverviewTif() {
  if (ds_ != nullptr) GDALClose(ds_);
  VSIUnlink(name_.c_str());
}

// No item means no frame was recorded and gives nullopt. An item that is present must be an
// integer from its first to its last character: '12' gives 12, while '12x', ' 12' and a number
// beyond int64 throw.
std::optional<int64_t> OverviewTif::t_idx() const {
  const char* item = dataset(ds_)->GetMetadataItem(kOverviewFrameItem);
  if (item == nullptr) return std::nullopt;
  const std::string text(item);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw ValueError(
        fmt::format("overview.tif records {} '{}', which is no frame index; bake "
                    "the overview again",
                    kOverviewFrameItem, text));
  }
  return v;
}

namespace {

// libtiff over bytes in memory, one position per handle. The bytes are mapped, so a strip
// inflates from them without a copy.
struct MemoryTiff {
  const char* data = nullptr;
  size_t size = 0;
  toff_t pos = 0;

  static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemoryTiff*>(h);
    // Reading at or past the end gives 0 bytes, and the test also keeps the unsigned subtraction
    // below from wrapping.
    if (n <= 0 || m->pos >= m->size) return 0;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemoryTiff*>(h);
    const toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    // toff_t is unsigned, so a negative offset arrives as a huge number and the wrapping sum still
    // lands on the right place. A position past the end is accepted here and read then returns
    // nothing.
    m->pos = base + off;
    return m->pos;
  }
  // Nothing to release: the bytes belong to the OverviewTif, which outlives the handles.
  static int close(thandle_t) { return 0; }
  static toff_t size_of(thandle_t h) { return static_cast<MemoryTiff*>(h)->size; }
  static int map(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<MemoryTiff*>(h);
    *base = const_cast<char*>(m->data);
    *size = m->size;
    // Nonzero tells libtiff that the mapping succeeded, so it takes strips from the mapped bytes
    // and not through read.
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}
  // Dropped: a failure reads again through GDAL, whose reason is the message.
  static int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

// One thread's libtiff handle on the bytes, opened on first use.
class StripReader {
 public:
  StripReader(const char* data, size_t size) : src_{data, size, 0} {}
  ~StripReader() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  // libtiff keeps the address of src_ as its client handle, so a copied reader would share a
  // handle that points into the first one.
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  // tried_ makes a failed open final: later calls return null at once and do not parse the same
  // bytes again.
  TIFF* get() {
    if (tif_ == nullptr && !tried_) {
      tried_ = true;
      TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
      TIFFOpenOptionsSetErrorHandlerExtR(opts, &MemoryTiff::quiet, nullptr);
      TIFFOpenOptionsSetWarningHandlerExtR(opts, &MemoryTiff::quiet, nullptr);
      tif_ = TIFFClientOpenExt("overview.tif", "r", &src_, &MemoryTiff::read, &MemoryTiff::write,
                               &MemoryTiff::seek, &MemoryTiff::close, &MemoryTiff::size_of,
                               &MemoryTiff::map, &MemoryTiff::unmap, opts);
      TIFFOpenOptionsFree(opts);
    }
    return tif_;
  }

 private:
  MemoryTiff src_;
  TIFF* tif_ = nullptr;
  bool tried_ = false;
};

// Rows per strip when the first image is h x w in strips of c interleaved float32 samples,
// each of which libtiff decodes whole into the rows it covers; 0 for any other layout.
int64_t plain_strip_rows(TIFF* tif, int64_t h, int64_t w, int64_t c) {
  uint32_t width = 0, length = 0, rows = 0;
  // These starting values are the TIFF defaults; they stand if the unchecked lookups of sample
  // format and planar layout below find nothing.
  uint16_t spp = 0, bits = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  if (tif == nullptr || TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression)) {
    return 0;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // With a single sample per pixel, band-separate storage has the same bytes as interleaved
  // storage, so it is accepted; with more samples it is not.
  if (width != w || length != h || spp != c || bits != 32 || format != SAMPLEFORMAT_IEEEFP ||
      (planar != PLANARCONFIG_CONTIG && spp != 1) || rows == 0 ||
      !TIFFIsCODECConfigured(compression)) {
    return 0;
  }
  // Rows per strip may exceed the height, as when the tag is absent and its default means one
  // strip for the whole image.
  const int64_t strip_rows = std::min<int64_t>(rows, h);
  // 97 rows in strips of 7 need (97 + 6) / 7 = 14 strips. The strip count and the strip size must
  // both agree with the layout, because read_strips computes its output offsets from them alone.
  if (TIFFNumberOfStrips(tif) != static_cast<uint64_t>((h + strip_rows - 1) / strip_rows) ||
      TIFFStripSize(tif) != static_cast<tmsize_t>(strip_rows * w * c * 4)) {
    return 0;
  }
  return strip_rows;
}

}  // namespace

// Several strips per task, many more tasks than threads, so that the threads a loaded
// machine slows do not hold the rest up.
bool OverviewTif::read_strips(std::span<float> hwc) const {
  // Serves only to examine the layout on the calling thread; the workers open readers of their
  // own.
  StripReader first(data_, size_);
  const int64_t strip_rows = plain_strip_rows(first.get(), h_, w_, c_);
  if (strip_rows == 0) return false;
  const int64_t strips = (h_ + strip_rows - 1) / strip_rows;
  const int64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
  // With 301 strips and 4 threads this is 301 / 32 = 9, and simple_partitioner splits until no
  // range is longer than that.
  const int64_t grain = std::max<int64_t>(1, strips / (8 * threads));
  // A libtiff handle carries a position and decoder state, so it cannot be shared; each thread's
  // reader is built the first time that thread asks for it.
  tbb::enumerable_thread_specific<StripReader> readers(data_, size_);
  std::atomic<bool> failed{false};
  // Keeps a thread that waits here from picking up unrelated outer tasks, which could hold this
  // read up or re-enter a caller's code.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<int64_t>(0, strips, grain),
        [&](const tbb::blocked_range<int64_t>& r) {
          TIFF* tif = readers.local().get();
          // Setting failed also keeps the loop below from running, so the null handle is never
          // used.
          if (tif == nullptr) failed = true;
          for (int64_t s = r.begin(); s < r.end() && !failed; ++s) {
            // Only the last strip is short: of 97 rows in strips of 7, strip 13 starts at row 91
            // and holds 6. The strips cover separate rows, so the threads write to the output
            // without a lock.
            const int64_t row0 = s * strip_rows, n = std::min(strip_rows, h_ - row0);
            const auto want = static_cast<tmsize_t>(n * w_ * c_ * 4);
            // The result is the number of decoded bytes, or -1 on an error, so a strip that ends
            // early is also a failure.
            if (TIFFReadEncodedStrip(tif, static_cast<uint32_t>(s), hwc.data() + row0 * w_ * c_,
                                     want) != want) {
              failed = true;
            }
          }
        },
        tbb::simple_partitioner());
  });
  // On false the output may be partly filled; read_into then reads all the rows again.
  return !failed;
}

namespace {

// Rows [row0, row1) of every band into `out` (pixel-interleaved, rows of w * c values) from
// the dataset `ds`; false when GDAL fails.
bool read_rows(GDALDataset* ds, int64_t row0, int64_t row1, int64_t w, int64_t c, float* out) {
  const GSpacing pixel = static_cast<GSpacing>(sizeof(float) * c);
  // Window and buffer have the same size, so nothing is resampled. `out` is the start of the whole
  // image, not of the part, because the offset of row0 is added here.
  return ds->RasterIO(GF_Read, 0, static_cast<int>(row0), static_cast<int>(w),
                      static_cast<int>(row1 - row0), out + row0 * w * c, static_cast<int>(w),
                      static_cast<int>(row1 - row0), GDT_Float32, static_cast<int>(c), nullptr,
                      pixel, pixel * w, static_cast<GSpacing>(sizeof(float)), nullptr) == CE_None;
}

}  // namespace

// The buffer must hold exactly h * w * c values. After a throw its contents are unspecified, since
// an earlier attempt may have written some rows.
void OverviewTif::read_into(std::span<float> hwc) const {
  QuietGdal quiet;
  if (hwc.size() != static_cast<size_t>(h_ * w_ * c_)) {
    throw ValueError(fmt::format("overview buffer holds {} values; ({}, {}, {}) needs {}",
                                 hwc.size(), h_, w_, c_, h_ * w_ * c_));
  }
  if (hwc.empty()) return;
  if (read_strips(hwc)) return;
  // Bands of whole blocks, each read on a TBB thread through a handle of its own (a GDAL
  // dataset is one thread's): the strips decode straight into place, without the
  // per-block jobs of GDAL's own threads. Any failure reads again on the one handle, whose
  // error is the message.
  int block_w = 0, block_h = 0;
  dataset(ds_)->GetRasterBand(1)->GetBlockSize(&block_w, &block_h);
  // Rounded up so that a short last block counts. Parts begin on block boundaries, so no two
  // threads have to decode the same block.
  const int64_t block_rows = (h_ + std::max(block_h, 1) - 1) / std::max(block_h, 1);
  const int64_t parts =
      std::min<int64_t>(block_rows, std::max(1, tbb::this_task_arena::max_concurrency()));
  std::atomic<bool> failed{false};
  if (parts > 1) {
    const char* const drivers[] = {"GTiff", nullptr};
    const char* const no_siblings[] = {nullptr};
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(int64_t{0}, parts, [&](int64_t p) {
        // GDAL keeps error handlers and the last error per thread, so the object on the calling
        // thread does not cover the workers.
        QuietGdal quiet_here;
        // Part p ends where p + 1 begins. 14 block rows of 7 in 4 parts split at blocks 0, 3, 7,
        // 10 and 14, that is rows 0, 21, 49, 70 and 98, the last cut to the height of 97.
        const int64_t row0 = std::min(h_, block_rows * p / parts * block_h);
        const int64_t row1 = std::min(h_, block_rows * (p + 1) / parts * block_h);
        if (row0 >= row1) return;
        std::unique_ptr<GDALDataset, CloseDataset> own(static_cast<GDALDataset*>(GDALOpenEx(
            name_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, no_siblings)));
        if (!own || own->GetRasterXSize() != w_ || own->GetRasterYSize() != h_ ||
            own->GetRasterCount() != c_ || !read_rows(own.get(), row0, row1, w_, c_, hwc.data())) {
          failed = true;
        }
      });
    });
    if (!failed) return;
  }
  // Covers every row again, so whatever a failed attempt left is overwritten, and it runs on the
  // calling thread, where gdal_message can find the error.
  if (!read_rows(dataset(ds_), 0, h_, w_, c_, hwc.data())) {
    throw OSError("overview.tif cannot be read: " + gdal_message("its bands are damaged"));
  }
}

}  // namespace zema::io
