/*
 * Plans and reads a folder of dated raster files as one cube of frames x rows x columns x bands,
 * with a no-data mask of one byte per pixel. plan_folder has to run first: it lists the files,
 * checks them against the first frame and gathers the metadata, and the reads and the census take
 * files, sizes, scale and offset from its plan. Reads fill the caller's buffers frame by frame in
 * parallel, while the census goes through strips of rows in order. require_memory_for works from
 * the plan alone, and the 99th percentile clip runs only after a read of the whole folder.
 */
#include "zema/io/folder_loader.h"

#include <fmt/format.h>
#include <gdal.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/output.h"
#include "zema/base/progress.h"
#include "zema/base/resources.h"
#include "zema/encoder/prepare/load_bounds.h"
#include "zema/format/affine.h"
#include "zema/io/inputscan.h"
#include "zema/io/raster.h"
#include "zema/io/raster_signature.h"

namespace zema::io {
namespace {

namespace fs = std::filesystem;
using format::TimePoint;

// Frames read in parallel between two cancellation checks.
constexpr size_t kFramesPerGroup = 16;
// Pixels a census reads at once, in bytes of float64 values: whole rows, at least one.
constexpr int64_t kCensusBytes = int64_t{8} << 20;

using format::timestamp_text;

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool is_tiff(const fs::path& p) {
  const std::string suffix = lower_name(path_suffix(p.filename().string()));
  return suffix == ".tif" || suffix == ".tiff";
}

// One time step. The order of `files` sets the order of the bands in the cube: a single file, or
// LAI and then FPAR.
struct DatedFrame {
  TimePoint date;
  std::vector<std::string> files;
};

std::vector<DatedFrame> scan_top_level(const std::string& folder, bool one_per_date) {
  const ProbeResult found = probe(folder);
  std::vector<DatedFrame> out;
  for (size_t i = 0; i < found.input_files.size(); ++i) {
    // Compares with the previous frame only, so equal dates are caught when they stand next to
    // each other in the probe result.
    if (one_per_date && !out.empty() && out.back().date == found.dates[i]) {
      throw ValueError(
          fmt::format("{} and {} hold the same date {}; a product folder holds one "
                      "file per date",
                      fs::path(out.back().files[0]).filename().string(),
                      fs::path(found.input_files[i]).filename().string(),
                      timestamp_text(found.dates[i]).substr(0, 10)));
    }
    out.push_back({found.dates[i], {found.input_files[i]}});
  }
  return out;
}

// Walks the folder and its subfolders, sorts each matching file into the LAI or FPAR slot of its
// date and returns the dates that have both. The map is ordered by date, so the frames come out in
// time order.
std::vector<DatedFrame> scan_lai_fpar(const std::string& folder, const FolderLoadOptions& opt) {
  std::error_code ec;
  const fs::path root = fs::absolute(folder);
  if (!fs::is_directory(root, ec)) throw FileNotFoundError(root.string() + " not found");
  if (opt.year_range && opt.year_range->first > opt.year_range->second) {
    throw ValueError(
        fmt::format("year_range ({}, {}) is empty", opt.year_range->first, opt.year_range->second));
  }
  const std::string tile = upper(opt.tile_name);
  // date -> (LAI file, FPAR file)
  std::map<TimePoint, std::pair<std::string, std::string>> pairs;
  size_t matched = 0;
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe) && is_tiff(it->path())) paths.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes the first file of a clash, and so the
  // error message, the same on each run.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    const std::string rel = upper(fs::relative(p, root, ec).string());
    const std::string name = upper(p.filename().string());
    // The product is looked for in the whole relative path, folders included, and FPAR wins when
    // both words occur: LAI/FPAR_x.tif is FPAR. The tile must stand in the file name itself, and
    // an empty tile name matches every file.
    const bool fpar = rel.find("FPAR") != std::string::npos;
    const bool lai = !fpar && rel.find("LAI") != std::string::npos;
    if ((!fpar && !lai) || name.find(tile) == std::string::npos) continue;
    const auto date = format::extract_date_from_filename(p.filename().string());
    if (!date) continue;  // an undated file cannot be paired
    if (opt.year_range) {
      // A calendar date needs whole days. floor rounds towards the past, so times before 1970 also
      // fall on the right day. Both years of the range are included.
      const int year = static_cast<int>(
          std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*date)}.year());
      if (year < opt.year_range->first || year > opt.year_range->second) continue;
    }
    // Counts files, not pairs, so that a folder without matching files gets a different error from
    // one where no date is complete.
    ++matched;
    std::string& slot = fpar ? pairs[*date].second : pairs[*date].first;
    // A filled slot means a second file for the same product and date; there is no rule to choose
    // between them, so the scan stops.
    if (!slot.empty()) {
      throw ValueError(fmt::format("{} and {} are both {} of tile {} on {}",
                                   fs::path(slot).filename().string(), p.filename().string(),
                                   fpar ? "FPAR" : "LAI", opt.tile_name,
                                   timestamp_text(*date).substr(0, 10)));
    }
    slot = p.string();
  }
  if (matched == 0) {
    throw FileNotFoundError(fmt::format("No LAI or FPAR .tif/.tiff files of tile {} found in {}",
                                        opt.tile_name, root.string()));
  }
  std::vector<DatedFrame> out;
  size_t unpaired = 0;
  for (const auto& [date, files] : pairs) {
    if (files.first.empty() || files.second.empty()) {
      ++unpaired;
      continue;
    }
    // LAI goes first, which plan_folder relies on when it names the bands LAI and FPAR.
    out.push_back({date, {files.first, files.second}});
  }
  if (out.empty()) {
    throw ValueError(fmt::format("No date of tile {} in {} has both LAI and FPAR", opt.tile_name,
                                 root.string()));
  }
  if (unpaired > 0) {
    print_line(fmt::format("  Skipping {} date(s) of tile {} without both LAI and FPAR", unpaired,
                           opt.tile_name));
  }
  return out;
}

std::string shape_text(const Raster& r) {
  return fmt::format("{}x{} with {} band(s)", r.height(), r.width(), r.count());
}

}  // namespace

// Lists the frames for the layout, cuts them to the requested dates, opens each file to compare it
// with the first frame and then builds the metadata from the very first file. Only headers and
// metadata are used here, no pixels are read, so problems of shape or type show up before the
// caller allocates the cube.
FolderPlan plan_folder(const std::string& folder, const FolderLoadOptions& opt) {
  // Bands per file, not per frame. It stays 1 unless the standard layout sets it from
  // expected_bands.
  int64_t file_bands = 1;
  std::vector<DatedFrame> frames;
  switch (opt.layout) {
    case FolderLayout::kStandard:
      if (opt.expected_bands < 1 || opt.expected_bands > encoder::kMaxCubeBands) {
        throw ValueError(fmt::format("expected_bands must lie in 1..{}, got {}",
                                     encoder::kMaxCubeBands, opt.expected_bands));
      }
      file_bands = opt.expected_bands;
      frames = scan_top_level(folder, /*one_per_date=*/false);
      break;
    case FolderLayout::kHiGlass:
      frames = scan_top_level(folder, /*one_per_date=*/true);
      break;
    case FolderLayout::kLaiFpar:
      frames = scan_lai_fpar(folder, opt);
      break;
  }
  if (opt.valid_range) encoder::check_value_range(opt.valid_range->first, opt.valid_range->second);

  // The range is half-open: a frame dated exactly at `start` stays, one dated exactly at `end`
  // goes. A missing bound does not limit that side.
  std::erase_if(frames, [&](const DatedFrame& f) {
    return (opt.start && f.date < *opt.start) || (opt.end && !(f.date < *opt.end));
  });
  if (frames.empty()) {
    throw ValueError(fmt::format("No frames in {} between {} and {}", folder,
                                 opt.start ? timestamp_text(*opt.start) : "the first",
                                 opt.end ? timestamp_text(*opt.end) : "the last"));
  }

  FolderPlan plan;
  plan.folder = folder;
  // Indexing the first frame relies on the empty check above. The raster stays open to the end of
  // the method as the source of the metadata.
  const Raster first(frames[0].files[0]);
  plan.height = first.height();
  plan.width = first.width();
  // For LAI and FPAR this is 1 * 2 = 2 bands; a standard folder with expected_bands 4 gives 4 * 1
  // = 4.
  plan.bands = file_bands * static_cast<int64_t>(frames[0].files.size());
  encoder::check_cube_shape(static_cast<int64_t>(frames.size()), plan.height, plan.width,
                            plan.bands);
  // Each band group (the one file, or LAI and FPAR) must agree with the first frame's: a
  // frame on another grid or in another sample type cannot share one cube. No-data values
  // may differ, since each file's own is applied.
  std::vector<RasterSignature> firsts;
  for (const DatedFrame& f : frames) {
    for (size_t g = 0; g < f.files.size(); ++g) {
      const std::string& path = f.files[g];
      const Raster r(path);
      if (r.height() != plan.height || r.width() != plan.width || r.count() != file_bands) {
        throw ValueError(fmt::format("{} is {}, expected {}x{} with {} band(s) like {}",
                                     fs::path(path).filename().string(), shape_text(r), plan.height,
                                     plan.width, file_bands,
                                     fs::path(frames[0].files[0]).filename().string()));
      }
      RasterSignature sig = signature_of(r);
      // During the first frame `firsts` is still growing, so each of its files is stored; from the
      // second frame on, LAI is compared with entry 0 and FPAR with entry 1.
      if (g < firsts.size()) {
        check_same_as_first(path, sig, firsts[g], /*with_nodata=*/false);
      } else {
        firsts.push_back(std::move(sig));
      }
    }
    plan.frames.push_back(f.files);
    plan.dates.push_back(f.date);
  }

  // Times are normalised over the requested range where it is given, otherwise over the first and
  // last frame. The same frame can therefore get another t_norm when `start` or `end` changes.
  const TimePoint t0 = opt.start.value_or(plan.dates.front());
  const TimePoint t1 = opt.end.value_or(plan.dates.back());
  Json stamps = Json::array(), norms = Json::array();
  for (const TimePoint& t : plan.dates) {
    stamps.push_back(timestamp_text(t));
    norms.push_back(format::normalize_time(t, t0, t1));
  }
  const auto [a, b, c, d, e, f] = first.transform();
  const Json transform = {a, b, c, d, e, f};
  Json& m = plan.meta;
  m = Json::object();
  m["n_bands"] = plan.bands;
  m["height"] = plan.height;
  m["width"] = plan.width;
  m["timestamps"] = std::move(stamps);
  m["t_norms"] = std::move(norms);
  const auto crs = first.crs_text();
  m["crs"] = crs ? Json(*crs) : Json(nullptr);
  m["transform"] = transform;
  m["trans_matrix"] = transform;
  m["bounds"] = format::Affine{a, b, c, d, e, f}.bounds(plan.height, plan.width,
                                                        format::BoundsRule::kCorners);
  // Band 1 of the first file stands for the whole cube, with a scale from the caller taking
  // precedence and 0.1 as the last resort. read_window and census_value_range read scale_factor
  // and add_offset back from here, so both keys must stay numeric.
  m["scale_factor"] = opt.scale_factor.value_or(first.scale(1).value_or(0.1));
  m["add_offset"] = first.offset(1).value_or(0.0);
  m["dtype"] = first.band_type_name(1);
  // Recorded for information only: read_states asks each file and band for its own no-data value.
  const auto fill = first.nodata(1);
  m["missing_fill"] = fill ? Json(*fill) : Json(nullptr);
  if (opt.layout == FolderLayout::kLaiFpar) {
    m["band_names"] = {"LAI", "FPAR"};
  } else if (opt.layout == FolderLayout::kStandard) {
    Json names = Json::array();
    for (int k = 1; k <= first.count(); ++k) {
      const std::string name = first.band_description(k);
      // Stopping at the first unnamed band leaves the list shorter than plan.bands, so band_names
      // is written only when each band has a name.
      if (name.empty()) break;
      names.push_back(name);
    }
    if (static_cast<int64_t>(names.size()) == plan.bands) m["band_names"] = std::move(names);
  }
  return plan;
}

namespace {

// The output element of `type` for `v`; false when it does not fit (not finite there).
bool store_value(FrameType type, double v, void* out, size_t index) {
  // The element is written even when the result is false, so read_frame overwrites the whole pixel
  // with zeros in that case.
  switch (type) {
    case FrameType::kFloat16: {
      const float x = static_cast<float>(v);
      const uint16_t h = float_to_half(x);
      static_cast<uint16_t*>(out)[index] = h;
      // Finiteness is tested on the half read back, because the narrowing can overflow: 70000 is
      // finite as a float but lies beyond 65504, the largest finite half.
      return std::isfinite(half_to_float(h));
    }
    case FrameType::kFloat32: {
      const float x = static_cast<float>(v);
      static_cast<float*>(out)[index] = x;
      return std::isfinite(x);
    }
    case FrameType::kFloat64:
      static_cast<double*>(out)[index] = v;
      return true;
  }
  return false;
}

double load_value(FrameType type, const void* in, size_t index) {
  switch (type) {
    case FrameType::kFloat16:
      return half_to_float(static_cast<const uint16_t*>(in)[index]);
    case FrameType::kFloat32:
      return static_cast<const float*>(in)[index];
    case FrameType::kFloat64:
      return static_cast<const double*>(in)[index];
  }
  return 0.0;
}

// What the per-pixel rules make of a pixel. The mask and the census both ask read_states,
// so a census counts exactly the pixels a read keeps.
enum PixelState : uint8_t {
  kPixelValid = 0,
  kPixelNoData = 1,      // a band is not finite or holds its file's no-data value
  kPixelOutOfRange = 2,  // valid by those rules, but a band lies outside valid_range
};

// A frame's files, open for as long as one caller reads them (GDAL keeps a file's decoded
// blocks while it is open, so reads of neighbouring rows decode each block once).
using FrameFiles = std::vector<std::unique_ptr<Raster>>;

// Opens a fresh set of handles on each call. Frames are read in parallel and a GDAL dataset must
// not be used by several threads at once, so the handles are not shared.
FrameFiles open_frame(const FolderPlan& plan, size_t t) {
  FrameFiles files;
  for (const std::string& path : plan.frames[t]) files.push_back(std::make_unique<Raster>(path));
  return files;
}

// Reads the frame of `files` over the rows and columns of `area` into `pixels` (rows x
// columns x bands, float64, stored units) and sets one state per pixel.
void read_states(const FrameFiles& files, int64_t bands, const FolderLoadOptions& opt,
                 double scale, double offset, const FolderWindow& area,
                 std::vector<double>& pixels, std::vector<uint8_t>& states,
                 std::vector<uint8_t>& outside) {
  const int64_t hw = area.height() * area.width();
  const int64_t c = bands;
  // The three buffers are resized on each call and the two flag buffers cleared, so a caller can
  // pass the same ones again for the next area.
  pixels.resize(static_cast<size_t>(hw * c));
  states.assign(static_cast<size_t>(hw), kPixelValid);
  outside.assign(static_cast<size_t>(hw), 0);
  // Counts bands across all files of the frame, while `band` restarts at 1 in each file: with LAI
  // and FPAR, the second file's band 1 is k = 1.
  int64_t k = 0;
  for (const std::unique_ptr<Raster>& file : files) {
    const Raster& r = *file;
    for (int band = 1; band <= r.count(); ++band, ++k) {
      double* dst = pixels.data() + k;
      // The strides make GDAL write the bands interleaved. With 2 bands and 100 columns, values of
      // one band lie 16 bytes apart and rows 1600 bytes apart.
      r.read(band, area.col0, area.row0, area.width(), area.height(), dst, GDT_Float64,
             static_cast<int64_t>(sizeof(double) * c),
             static_cast<int64_t>(sizeof(double) * c * area.width()));
      const auto fill = r.nodata(band);
      for (int64_t i = 0; i < hw; ++i) {
        const double v = dst[i * c];
        bool missing = !std::isfinite(v);
        // The no-data value is compared with the stored value, before scale and offset are
        // applied.
        if (fill) missing = missing || v == *fill || (std::isnan(*fill) && std::isnan(v));
        if (missing) {
          states[static_cast<size_t>(i)] = kPixelNoData;
        } else if (opt.valid_range) {
          // valid_range is in physical units, whether or not physical_values asks for such output.
          // Both limits belong to the range.
          const double physical = v * scale + offset;
          if (physical < opt.valid_range->first || physical > opt.valid_range->second) {
            outside[static_cast<size_t>(i)] = 1;
          }
        }
      }
    }
  }
  // Range hits are merged only after the last band, because a later band may still turn out
  // missing. A pixel with band 1 out of range and band 2 missing ends as kPixelNoData.
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] == kPixelValid && outside[i]) states[i] = kPixelOutOfRange;
  }
}

// Reads frame `t` of the window into slice `slot` of the window's cube and mask.
void read_frame(const FolderPlan& plan, const FolderLoadOptions& opt, double scale, double offset,
                size_t t, size_t slot, const FolderWindow& win, FrameType type, void* values,
                uint8_t* nodata) {
  const int64_t hw = win.height() * win.width();
  const int64_t c = plan.bands;
  std::vector<double> pixels;
  std::vector<uint8_t> states, outside;
  read_states(open_frame(plan, t), plan.bands, opt, scale, offset, win, pixels, states, outside);
  // Each slot has its own stretch of the cube and the mask, so frames can be written in parallel
  // without a lock.
  const size_t base = slot * static_cast<size_t>(hw);
  for (int64_t i = 0; i < hw; ++i) {
    // Index of the pixel's first band in the cube. Slot 2 of a 100-pixel window with 3 bands puts
    // pixel 5 at (200 + 5) * 3 = 615.
    const size_t row = (base + static_cast<size_t>(i)) * static_cast<size_t>(c);
    bool missing = states[static_cast<size_t>(i)] != kPixelValid;
    for (int64_t j = 0; j < c && !missing; ++j) {
      const double v = pixels[static_cast<size_t>(i * c + j)];
      // A value that does not fit the output type also marks the pixel as missing, and the loop
      // stops at that band.
      missing = !store_value(type, opt.physical_values ? v * scale + offset : v, values,
                             row + static_cast<size_t>(j));
    }
    if (missing) {
      // Zeros every band, including those stored before the failing one, so a masked pixel holds
      // no partial values.
      for (int64_t j = 0; j < c; ++j) store_value(type, 0.0, values, row + static_cast<size_t>(j));
    }
    nodata[base + static_cast<size_t>(i)] = missing ? 1 : 0;
  }
}

// Clips band `k` of the valid pixels at its 99th percentile: numpy's linear interpolation
// between the two order statistics around 0.99 * (n - 1).
void clip_p99(FrameType type, void* values, std::span<const uint8_t> nodata, int64_t bands,
              int64_t k) {
  std::vector<double> valid;
  for (size_t i = 0; i < nodata.size(); ++i) {
    if (!nodata[i]) valid.push_back(load_value(type, values, i * bands + k));
  }
  // A band without valid pixels has no percentile, and the size minus one below would wrap around.
  if (valid.empty()) return;
  // For the values 0 to 10, n = 11 and pos = 9.9, so lo = 9, below = 9 and above = 10. The cap is
  // 9 + 1 * 0.9 = 9.9, and only the 10 is lowered.
  const double pos = 0.99 * static_cast<double>(valid.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  std::nth_element(valid.begin(), valid.begin() + lo, valid.end());
  const double below = valid[lo];
  // nth_element leaves nothing smaller than valid[lo] after it, so the minimum of that tail is the
  // next order statistic and no full sort is needed. With a single value there is no tail.
  const double above =
      lo + 1 < valid.size() ? *std::min_element(valid.begin() + lo + 1, valid.end()) : below;
  const double cap = below + (above - below) * (pos - static_cast<double>(lo));
  for (size_t i = 0; i < nodata.size(); ++i) {
    const size_t at = i * bands + k;
    if (!nodata[i] && load_value(type, values, at) > cap) store_value(type, cap, values, at);
  }
}

}  // namespace

void require_memory_for(const FolderPlan& plan, const FolderLoadOptions& opt, FrameType type) {
  const uint64_t frames = plan.frames.size();
  const uint64_t pixels = frames * static_cast<uint64_t>(plan.height * plan.width);
  const uint64_t bands = static_cast<uint64_t>(plan.bands);
  const uint64_t frame_pixels = static_cast<uint64_t>(plan.height * plan.width);
  // Frames read at once, each through float64 pixels and a flag per pixel; the 99th
  // percentile then copies the valid values of a band per worker, as float64.
  const uint64_t workers =
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // With 100 frames, 8 workers, 1000 x 1000 pixels and 2 bands this counts 8 frames * 1000000 * 17
  // = 136000000 bytes.
  const uint64_t reading = std::min({frames, uint64_t{kFramesPerGroup}, workers}) * frame_pixels *
                           (sizeof(double) * bands + 1);
  // Clipping starts only after all frames are read, so the total below takes the larger of the two
  // working sets and not their sum.
  const uint64_t clipping =
      opt.p99_removal ? std::min(bands, workers) * pixels * sizeof(double) : 0;
  // check_cube_shape bounds the cube at 2^48 values, so none of these sums overflows.
  const uint64_t bytes =
      pixels * bands * frame_type_size(type) + pixels + std::max(reading, clipping);
  require_memory(
      fmt::format("loading {} frame(s) of {} x {} x {} as {} from {}", frames, plan.height,
                  plan.width, plan.bands, frame_type_name(type), plan.folder),
      bytes,
      "load fewer frames (global_start_date / global_end_date), or write the frames to a Zarr "
      "store and stream it with load_dataset_zarr_streaming");
}

namespace {

void check_window(const FolderPlan& plan, const FolderWindow& win) {
  // Windows are half-open, and empty ones are refused as well. The census relies on this: a width
  // of zero would make it divide by zero.
  if (win.t0 < 0 || win.t1 > static_cast<int64_t>(plan.frames.size()) || win.t0 >= win.t1 ||
      win.row0 < 0 || win.row1 > plan.height || win.row0 >= win.row1 || win.col0 < 0 ||
      win.col1 > plan.width || win.col0 >= win.col1) {
    throw ValueError(fmt::format(
        "window t [{}, {}) y [{}, {}) x [{}, {}) lies outside the planned {} x {} x {} cube",
        win.t0, win.t1, win.row0, win.row1, win.col0, win.col1, plan.frames.size(), plan.height,
        plan.width));
  }
}

void read_window(const FolderPlan& plan, const FolderLoadOptions& opt, FrameType type,
                 const FolderWindow& win, void* values, std::span<uint8_t> nodata) {
  check_window(plan, win);
  const size_t frames = static_cast<size_t>(win.frames());
  // Only the mask carries a length. `values` is a bare pointer, so the caller must provide frames
  // x rows x columns x bands elements of `type`.
  if (nodata.size() != frames * static_cast<size_t>(win.height() * win.width())) {
    throw ValueError("no-data mask size does not match the planned frames");
  }
  // Scale and offset come from the plan, so a scale_factor in the options passed here has no
  // effect; it counts only in plan_folder.
  const double scale = plan.meta.at("scale_factor").get<double>();
  const double offset = plan.meta.at("add_offset").get<double>();
  // 40 frames run as groups 0-16, 16-32 and 32-40; a cancel request takes effect between groups.
  for (size_t first = 0; first < frames; first += kFramesPerGroup) {
    check_cancel();
    const size_t last = std::min(frames, first + kFramesPerGroup);
    std::exception_ptr failure;
    std::mutex failure_lock;
    tbb::parallel_for(first, last, [&](size_t slot) {
      try {
        // The frame number counts from the start of the plan, the slot from the start of the
        // window: with t0 = 10, slot 3 receives frame 13.
        read_frame(plan, opt, scale, offset, static_cast<size_t>(win.t0) + slot, slot, win, type,
                   values, nodata.data());
      } catch (...) {
        // Keeps the first failure and lets the other frames of the group finish; it is rethrown
        // after the loop on the calling thread. No further group starts, and the buffers are then
        // only partly filled.
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

void read_folder_window_into(const FolderPlan& plan, const FolderLoadOptions& opt,
                             FrameType type, const FolderWindow& window, void* values,
                             std::span<uint8_t> nodata) {
  // p99_removal is not applied to a window; only read_folder_into clips, over all frames.
  read_window(plan, opt, type, window, values, nodata);
}

// Finds the smallest and largest physical value and counts pixels, without building a cube.
// Without a window it covers the whole plan. Memory stays near one strip of rows, as the same
// buffers serve each read.
RangeCensus census_value_range(const FolderPlan& plan, const FolderLoadOptions& opt,
                               const std::optional<FolderWindow>& window) {
  const FolderWindow win = window.value_or(FolderWindow{
      0, static_cast<int64_t>(plan.frames.size()), 0, plan.height, 0, plan.width});
  check_window(plan, win);
  RangeCensus out;
  const double scale = plan.meta.at("scale_factor").get<double>();
  const double offset = plan.meta.at("add_offset").get<double>();
  const int64_t c = plan.bands;
  const int64_t row_bytes = win.width() * c * static_cast<int64_t>(sizeof(double));
  // 4096 columns of 2 bands take 65536 bytes per row, so 128 rows fit the 8 MiB budget. A row
  // larger than the budget would give 0, which would never advance the loop, hence the minimum of
  // 1.
  const int64_t rows_per_read = std::max<int64_t>(1, kCensusBytes / row_bytes);
  std::vector<double> pixels;
  std::vector<uint8_t> states, outside;
  bool any = false;
  for (int64_t t = win.t0; t < win.t1; ++t) {
    const FrameFiles files = open_frame(plan, static_cast<size_t>(t));
    for (int64_t row = win.row0; row < win.row1; row += rows_per_read) {
      check_cancel();
      const FolderWindow part{t, t + 1, row, std::min(win.row1, row + rows_per_read), win.col0,
                              win.col1};
      read_states(files, c, opt, scale, offset, part, pixels, states, outside);
      for (size_t i = 0; i < states.size(); ++i) {
        // Pixels outside valid_range still count as valid and enter the minimum and maximum, so
        // the result shows what the range cuts off; `excluded` is a part of `valid`.
        if (states[i] == kPixelNoData) continue;
        ++out.valid;
        if (states[i] == kPixelOutOfRange) ++out.excluded;
        for (int64_t j = 0; j < c; ++j) {
          const size_t at = i * static_cast<size_t>(c) + static_cast<size_t>(j);
          const double physical = pixels[at] * scale + offset;
          // The first value seeds both ends, so the initial fields cannot distort the range. If
          // there is no valid pixel they keep their initial values.
          if (!any) out.min = out.max = physical;
          any = true;
          out.min = std::min(out.min, physical);
          out.max = std::max(out.max, physical);
        }
      }
    }
  }
  return out;
}

void read_folder_into(const FolderPlan& plan, const FolderLoadOptions& opt, FrameType type,
                      void* values, std::span<uint8_t> nodata) {
  const FolderWindow all{0, static_cast<int64_t>(plan.frames.size()), 0, plan.height, 0,
                         plan.width};
  read_window(plan, opt, type, all, values, nodata);
  // The percentile is taken over all frames, so it has to wait for the complete read. Each band
  // touches only its own elements and the mask is only read, which lets the bands run in parallel.
  if (opt.p99_removal) {
    tbb::parallel_for(int64_t{0}, plan.bands,
                      [&](int64_t k) { clip_p99(type, values, nodata, plan.bands, k); });
  }
}

}  // namespace zema::io
